#include "core/run/refresher.h"

#include <algorithm>

namespace vardel::run {

void NetworkChanges::notify() {
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!pending_) first_ = now;
    pending_ = true;
    last_ = now;
  }
  cv_.notify_all();
}

void NetworkChanges::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

NetworkChanges::Wake NetworkChanges::wait(Clock::time_point tick) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return Wake::Stop;
    const auto now = Clock::now();
    auto until = tick;
    if (pending_) {
      const auto settled = std::min(last_ + settle_, first_ + limit_);
      if (now >= settled) {
        pending_ = false;
        return Wake::Change;
      }
      until = std::min(until, settled);
    }
    if (now >= tick) return Wake::Tick;
    cv_.wait_until(lock, until);
  }
}

void SessionSlot::set(std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  s_ = std::move(s);
}

void SessionSlot::retryPeers() {
  std::lock_guard lock(mu_);
  if (s_) s_->RetryPeers();
}

BypassRefresher::BypassRefresher(std::shared_ptr<Bypasses> bypasses, const Config& config)
    : bypasses_(std::move(bypasses)), changes_(config.settleFor, config.settleLimit) {
  thread_ = std::thread([this, every = config.refreshEvery] { loop(every); });
}

void BypassRefresher::stop() {
  changes_.stop();
  if (thread_.joinable()) thread_.join();
}

void BypassRefresher::loop(Clock::duration every) {
  auto next = Clock::now() + every;
  for (;;) {
    Status ok;
    switch (changes_.wait(next)) {
      case NetworkChanges::Wake::Stop:
        return;
      case NetworkChanges::Wake::Tick:
        next += every;
        ok = bypasses_->refresh();
        break;
      case NetworkChanges::Wake::Change:
        ok = bypasses_->reroute();
        if (ok) session_.retryPeers();
        break;
    }
    if (!ok) failures_.offer(ok.error());
  }
}

}  // namespace vardel::run
