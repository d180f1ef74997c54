/*
 * Keeps the peers' bypass routes current with two timers, one periodic and one that waits for
 * network changes to calm down. changed() only posts to the control executor, where both timers'
 * handlers also run, so the state needs no lock. The handlers hold the object through
 * shared_from_this, so a shared_ptr must own it before start() or changed() is called.
 */
#include "core/run/refresher.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace vardel::run {

namespace asio = boost::asio;

Clock::time_point NetworkChanges::notify(Clock::time_point now) {
  if (!pending_) first_ = now;
  pending_ = true;
  last_ = now;
  // With a settle time of 2 s and a limit of 10 s, changes at 0 s and 9 s give min(11, 10) = 10 s:
  // steady changes cannot put the reaction off for ever.
  return std::min(last_ + settle_, first_ + limit_);
}

bool NetworkChanges::settled(Clock::time_point now) {
  if (!pending_ || now < std::min(last_ + settle_, first_ + limit_)) return false;
  pending_ = false;
  return true;
}

BypassRefresher::BypassRefresher(asio::any_io_executor control, std::shared_ptr<Bypasses> bypasses,
                                 const Config& config)
    : control_(control),
      bypasses_(std::move(bypasses)),
      every_(config.refreshEvery),
      changes_(config.settleFor, config.settleLimit),
      ticker_(control),
      settler_(control) {}

void BypassRefresher::start() {
  nextTick_ = Clock::now() + every_;
  armTick();
}

void BypassRefresher::armTick() {
  ticker_.expires_at(nextTick_);
  ticker_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    // Counted from the planned time, not from now, so a late handler does not shift the ticks
    // after it.
    self->nextTick_ += self->every_;
    if (auto ok = self->bypasses_->refresh(); !ok && self->failures_) self->failures_->report(ok.error());
    self->armTick();
  });
}

void BypassRefresher::changed() {
  asio::post(control_, [self = shared_from_this()] { self->onChange(); });
}

void BypassRefresher::onChange() {
  if (stopped_) return;
  // Each change moves the reaction on; the waits it cancels do nothing.
  settler_.expires_at(changes_.notify(Clock::now()));
  settler_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // A wait that had already expired when a new change came still arrives without an error;
    // settled() then says no, and the newer wait does the work.
    if (ec || self->stopped_ || !self->changes_.settled(Clock::now())) return;
    auto ok = self->bypasses_->reroute();
    if (!ok) {
      if (self->failures_) self->failures_->report(ok.error());
    } else if (self->session_) {
      self->session_->RetryPeers();
    }
  });
}

void BypassRefresher::follow(FailureSignalPtr failures, std::shared_ptr<Session> session) {
  failures_ = std::move(failures);
  session_ = std::move(session);
}

void BypassRefresher::stop() {
  // Cancelling does not reach handlers already queued with success or a posted onChange; they
  // check this flag.
  stopped_ = true;
  ticker_.cancel();
  settler_.cancel();
  follow(nullptr, nullptr);
}

}  // namespace vardel::run
