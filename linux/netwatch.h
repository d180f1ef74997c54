// A route-netlink monitor: calls back when the machine's interfaces, their
// addresses or its routes change, on a socket and a thread of its own.
// Changes that a connection makes itself (routes with our protocol number,
// anything on the interface named `ignore`) are left out, so that moving
// our own routes does not start another move.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/error.h"

struct nl_sock;
struct nlmsghdr;

namespace vardel::linuxhost {

class NetworkWatch {
 public:
  // `changed` runs on the watch's thread, once per batch of messages read
  // together, and once more when the kernel dropped messages (its buffer
  // overflowed), since something changed then too.
  static Result<std::unique_ptr<NetworkWatch>> Start(std::function<void()> changed, std::string ignore);
  // Stops the thread and waits for it (and for a call in progress).
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

 private:
  NetworkWatch(nl_sock* sk, int stop, std::function<void()> changed, std::string ignore);
  void loop();
  // Whether one message tells of a change of somebody else's.
  bool counts(const nlmsghdr* h);
  bool ignoredIndex(int ifindex) const;

  nl_sock* sk_;
  int stop_;  // eventfd
  std::function<void()> changed_;
  std::string ignore_;
  // Watch thread only: a counted message in the batch being read; the
  // ignored interface's index once seen (its addresses and routes go after
  // it, when its name can no longer be looked up).
  bool seen_ = false;
  int ignoredIndex_ = 0;
  std::thread thread_;
};

}  // namespace vardel::linuxhost
