#include "core/base/network_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace vardel {

namespace {
struct NetworkThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::thread::id id;
  NetworkThread() {
    thread = std::thread([this] { io.run(); });
    id = thread.get_id();
  }
  ~NetworkThread() {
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

bool onNetworkThread() { return std::this_thread::get_id() == instance().id; }

void initOnNetworkThread(const void* key, const std::function<void()>& fn) {
  std::lock_guard lock(initMu);
  if (initDone.contains(key)) return;
  runOnNetwork([&] { fn(); });
  initDone.insert(key);
}

}  // namespace vardel
