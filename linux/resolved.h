// systemd-resolved over D-Bus (sd-bus): while connected the tunnel's link
// carries the DNS servers and the routing domain "." (every name), and is the
// default route for queries; reverting the link drops all of it. resolved
// forgets a link's settings when the link goes away, so nothing outlives a
// killed client here.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/error.h"

struct sd_bus;

namespace vardel::linuxhost {

class Resolved {
 public:
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set), when resolved owns
  // its name there; null when there is no bus or resolved does not run.
  static std::unique_ptr<Resolved> Connect();
  ~Resolved();
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;

  Status setLink(int ifindex, const std::vector<boost::asio::ip::address>& servers);
  Status revertLink(int ifindex);
  Status flushCaches();

 private:
  explicit Resolved(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

// True when `resolvConf` leads to resolved's own files (its stub at
// 127.0.0.53 or the file it writes): resolved is then in charge of DNS.
bool resolvedFile(const std::filesystem::path& resolvConf);

}  // namespace vardel::linuxhost
