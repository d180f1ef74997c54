// The Linux machine changes of a connection: the TUN device "vardel0" with
// its two host addresses and MTU 1400, peer bypass routes through the
// kernel's current route, the four half-space routes, the nftables block
// outside the tunnel (outside_filter.h; the TUN let through by name), the
// nftables DNS block (loopback only exempt while connecting, then the tunnel
// too), and
// the system resolver pointed at the tunnel: per link through
// systemd-resolved when it is in charge, else in /etc/resolv.conf. Each
// change is in the undo journal (journal.h) while it is in place.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/run/platform.h"
#include "linux/journal.h"
#include "linux/resolved.h"
#include "linux/rtnl.h"

namespace vardel::linuxhost {

inline constexpr const char* kTunName = "vardel0";
inline constexpr int kTunMtu = 1400;
inline constexpr const char* kTunAddress4 = "172.30.255.1";
inline constexpr const char* kTunAddress6 = "fdfe:7661:7200::1";
// Seconds an IPv6 bypass route outlives a killed run at most; the run
// renews the routes every run::Config::refreshEvery, well within it.
inline constexpr std::uint32_t kBypassLifetime = 30;

struct PlatformOptions {
  // The resolvers the system is pointed at; any address works, since every
  // query to port 53 that enters the tunnel is answered there.
  std::vector<boost::asio::ip::address> dns = {boost::asio::ip::make_address("1.1.1.1"),
                                               boost::asio::ip::make_address("2606:4700:4700::1111")};
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  std::filesystem::path backupDir;  // where the original resolver file waits
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

class LinuxPlatform final : public run::Platform {
 public:
  LinuxPlatform(std::shared_ptr<Netlink> nl, PlatformOptions options)
      : nl_(std::move(nl)), options_(std::move(options)) {}

  std::unique_ptr<run::Bypasses> newBypasses() override;
  Result<run::Undo> blockDNS() override;
  Result<run::Undo> blockOutside(const run::OutsidePermits& permits) override;
  Result<run::Undo> permitDevice(run::Device& device) override;
  Result<std::shared_ptr<run::Device>> openDevice() override;
  Status configureDevice(const ContextPtr& ctx, run::Device& device) override;
  Result<run::Undo> protectDNS(run::Device& device) override;
  Result<run::Undo> installRoutes(run::Device& device) override;
  Result<run::Undo> setDNS(const ContextPtr& ctx, run::Device& device) override;
  void flushDNS() override;
  // A route-netlink monitor that leaves out our own routes and the TUN.
  Result<run::Undo> watchNetwork(std::function<void()> changed) override;

 private:
  std::shared_ptr<Netlink> nl_;
  PlatformOptions options_;
  std::shared_ptr<Resolved> resolved_;  // when systemd-resolved is in charge of DNS
};

}  // namespace vardel::linuxhost
