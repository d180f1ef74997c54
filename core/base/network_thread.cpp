#include "core/base/network_thread.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace vardel {

namespace {
std::exception_ptr abandoning;  // network thread only
// Set as the thread ends at exit: objects destroyed after it (a context at
// static-destruction time) must not reach the io_context any more.
std::atomic<bool> ended{false};

struct NetworkThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::thread::id id;
  NetworkThread() {
    thread = std::thread([this] {
      // An exception leaves run() only when an operation's initiating
      // function threw it (Boost 1.81 does not hand it to the coroutine).
      // The coroutine's frames are destroyed through a handler already
      // posted, running their clean-ups; until then their task can learn
      // why. The thread goes on: every flow runs on it.
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          abandoning = std::current_exception();
          asio::post(io, [] { abandoning = nullptr; });
        }
      }
    });
    id = thread.get_id();
  }
  ~NetworkThread() {
    ended = true;
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

NetworkThread& instance() {
  static NetworkThread t;
  return t;
}

std::mutex initMu;
std::set<const void*> initDone;  // initMu
}  // namespace

asio::io_context& networkContext() { return instance().io; }

void postToNetwork(std::function<void()> fn) {
  if (ended) return;
  asio::post(instance().io, std::move(fn));
}

std::exception_ptr detail::abandonedBy() { return onNetworkThread() ? abandoning : nullptr; }

bool onNetworkThread() { return std::this_thread::get_id() == instance().id; }

void initOnNetworkThread(const void* key, const std::function<void()>& fn) {
  std::lock_guard lock(initMu);
  if (initDone.contains(key)) return;
  runOnNetwork([&] { fn(); });
  initDone.insert(key);
}

}  // namespace vardel
