// The bypass refresher of a run, on the run's control executor: a timer
// renews the peers' bypass routes every Config::refreshEvery and, once a
// burst of network changes has settled, another moves them and has the
// current session's node retry its peers. A failure goes to the current
// attempt's signal and the refresher goes on: the next tick or change tries
// again, so a run that reconnects finds its routes renewed once the network
// is back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/base/context.h"
#include "core/base/failure_signal.h"
#include "core/run/platform.h"
#include "core/run/run.h"

namespace vardel::run {

// Network changes as the refresher sees them: a burst of notifications
// becomes one reaction, once no change came for `settle` (at most `limit`
// after the first of the burst), so the network has its new shape.
class NetworkChanges {
 public:
  NetworkChanges(Clock::duration settle, Clock::duration limit) : settle_(settle), limit_(limit) {}
  // A change at `now`; returns when its burst settles unless another comes.
  Clock::time_point notify(Clock::time_point now);
  // True once, when the pending burst has settled by `now`.
  bool settled(Clock::time_point now);

 private:
  const Clock::duration settle_, limit_;
  bool pending_ = false;
  Clock::time_point first_{}, last_{};
};

// Everything but changed() runs on the control executor.
class BypassRefresher : public std::enable_shared_from_this<BypassRefresher> {
 public:
  BypassRefresher(boost::asio::any_io_executor control, std::shared_ptr<Bypasses> bypasses, const Config& config);
  BypassRefresher(const BypassRefresher&) = delete;
  BypassRefresher& operator=(const BypassRefresher&) = delete;

  // The first tick comes after one period.
  void start();
  // From any thread: the network changed.
  void changed();
  // The attempt in progress: where failures go and whose node retries its
  // peers; none between attempts.
  void follow(FailureSignalPtr failures, std::shared_ptr<Session> session);
  // Nothing runs after it; once is enough.
  void stop();

 private:
  void armTick();
  void onChange();

  boost::asio::any_io_executor control_;
  std::shared_ptr<Bypasses> bypasses_;
  const Clock::duration every_;
  NetworkChanges changes_;
  boost::asio::steady_timer ticker_, settler_;
  Clock::time_point nextTick_{};
  bool stopped_ = false;
  FailureSignalPtr failures_;
  std::shared_ptr<Session> session_;
};

}  // namespace vardel::run
