// The bypass refresher of a run: a thread that renews the peers' bypass
// routes at every tick and, once a burst of network changes has settled,
// moves them and has the current session's node retry its peers. A failure
// is reported and the thread goes on: the next tick or change tries again,
// so a run that reconnects finds its routes renewed once the network is back.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/context.h"
#include "core/base/error_slot.h"
#include "core/run/platform.h"
#include "core/run/run.h"

namespace vardel::run {

// Network changes as the refresher sees them: a burst of notifications
// becomes one reaction, once no change came for `settle` (at most `limit`
// after the first of the burst), so the network has its new shape.
class NetworkChanges {
 public:
  enum class Wake { Tick, Change, Stop };
  NetworkChanges(Clock::duration settle, Clock::duration limit) : settle_(settle), limit_(limit) {}
  void notify();
  void stop();
  // Waits for the first of: stop, a settled burst of changes, `tick`.
  Wake wait(Clock::time_point tick);

 private:
  const Clock::duration settle_, limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, stopped_ = false;  // mu_
  Clock::time_point first_, last_;          // mu_
};

// The current session for the refresher, if any; clear() waits for a call
// in progress, so a session is not asked anything after it.
class SessionSlot {
 public:
  void set(std::shared_ptr<Session> s);
  void clear() { set(nullptr); }
  void retryPeers();

 private:
  std::mutex mu_;
  std::shared_ptr<Session> s_;  // mu_
};

class BypassRefresher {
 public:
  BypassRefresher(std::shared_ptr<Bypasses> bypasses, const Config& config);
  ~BypassRefresher() { stop(); }
  BypassRefresher(const BypassRefresher&) = delete;
  BypassRefresher& operator=(const BypassRefresher&) = delete;

  // From any thread: the network changed.
  void changed() { changes_.notify(); }
  SessionSlot& session() { return session_; }
  // The first failure since the last take().
  ErrorSlot& failures() { return failures_; }
  // Ends the thread and waits for it; once is enough.
  void stop();

 private:
  void loop(Clock::duration every);

  std::shared_ptr<Bypasses> bypasses_;
  NetworkChanges changes_;
  SessionSlot session_;
  ErrorSlot failures_;
  std::thread thread_;
};

}  // namespace vardel::run
