#include "linux/platform.h"

#include <atomic>
#include <cerrno>
#include <net/if.h>

#include "linux/dns_filter.h"
#include "linux/netwatch.h"
#include "linux/outside_filter.h"
#include "linux/resolv_conf.h"
#include "linux/tun_device.h"

namespace vardel::linuxhost {

namespace ip = boost::asio::ip;

namespace {

// The TUN device; a read or write error before Close is the device's
// failure, which ends the connection.
class LinuxDevice final : public run::Device {
 public:
  LinuxDevice(std::unique_ptr<TunDevice> tun, unsigned index) : tun_(std::move(tun)), index_(index) {}
  std::string name() const override { return tun_->name(); }
  std::uint64_t luid() const override { return index_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = tun_->Read(buffer);
    if (!n && !closed_) reportFailure(errorf("TUN read: %w", n.error()));
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    auto n = tun_->Write(packet);
    if (!n && !closed_) reportFailure(errorf("TUN write: %w", n.error()));
    return n;
  }
  void Close() override {
    closed_ = true;
    tun_->Close();
  }

 private:
  std::unique_ptr<TunDevice> tun_;
  const unsigned index_;
  std::atomic<bool> closed_{false};
};

// Each address keeps the route it was given (or found again after a
// network change); `owned` when this run created it.
class LinuxBypasses final : public run::Bypasses {
 public:
  explicit LinuxBypasses(std::shared_ptr<Netlink> nl) : nl_(std::move(nl)) {}

  bool add(const ip::address& address) override {
    auto route = nl_->routeTo(address);
    if (!route) return false;
    route->expires = kBypassLifetime;
    records_.push_back({*route, false});
    return true;
  }

  // A route whose next hop has gone (the link went down under it) is looked
  // up again; an address with no route for now is skipped until the next
  // tick or change, so a flapping link does not end the connection.
  Status refresh() override {
    for (auto& r : records_) {
      auto ok = place(r);
      if (!ok && Netlink::nextHopGone(ok.error())) ok = move(r);
      if (!ok) return ok;
    }
    return {};
  }

  void remove() override {
    for (auto& r : records_) {
      if (r.owned) (void)nl_->deleteRoute(r.route);
    }
  }

  Status reroute() override {
    for (auto& r : records_) {
      if (auto ok = move(r); !ok) return ok;
    }
    return {};
  }

 private:
  struct Record {
    Route route;
    bool owned = false;
  };

  // Creates the route, or renews it when it is ours. Somebody else's stays.
  Status place(Record& r) {
    auto made = nl_->addRoute(r.route, false);
    if (made) {
      r.owned = true;
      return {};
    }
    if (!Netlink::exists(made.error())) return made;
    // Ours: renew it (its lifetime starts again), onto the next hop now
    // recorded. Somebody else's: leave it.
    if (r.owned) return nl_->addRoute(r.route, true);
    return {};
  }

  // Onto the next hop the system would use now if our routes were not there.
  Status move(Record& r) {
    auto now = nl_->routeAround(r.route.destination);
    if (!now) return fail(now.error());
    if (!*now) return {};  // no route at all for now: the next change or tick looks again
    Route next = **now;
    next.expires = kBypassLifetime;
    r.route = next;
    auto ok = place(r);
    if (!ok && Netlink::nextHopGone(ok.error())) return {};  // gone again meanwhile
    return ok;
  }

  std::shared_ptr<Netlink> nl_;
  std::vector<Record> records_;
};

Result<int> ifindexOf(Netlink& nl, const run::Device& device) { return nl.linkIndex(device.name()); }

}  // namespace

std::unique_ptr<run::Bypasses> LinuxPlatform::newBypasses() { return std::make_unique<LinuxBypasses>(nl_); }

Result<run::Undo> LinuxPlatform::blockOutside(const run::OutsidePermits& permits) {
  if (auto ok = installOutsideFilter(permits); !ok) return fail(ok.error());
  return run::Undo([] { (void)removeOutsideFilter(); });
}

Result<run::Undo> LinuxPlatform::permitDevice(run::Device& device) {
  if (auto ok = permitInterface(device.name()); !ok) return fail(ok.error());
  return run::Undo([name = device.name()] { (void)unpermitInterface(name); });
}

Result<run::Undo> LinuxPlatform::blockDNS() {
  if (auto ok = installConnectingDnsFilter(); !ok) return fail(ok.error());
  return run::Undo([] { (void)removeConnectingDnsFilter(); });
}

Result<std::shared_ptr<run::Device>> LinuxPlatform::openDevice() {
  auto tun = TunDevice::Open(kTunName);
  if (!tun) return fail(tun.error());
  const unsigned index = ::if_nametoindex((*tun)->name().c_str());
  if (index == 0) return fail(errnoError(errno, "if_nametoindex " + (*tun)->name()));
  return std::shared_ptr<run::Device>(std::make_shared<LinuxDevice>(std::move(*tun), index));
}

Status LinuxPlatform::configureDevice(const ContextPtr&, run::Device& device) {
  auto index = ifindexOf(*nl_, device);
  if (!index) return fail(index.error());
  if (auto ok = nl_->addAddress(*index, ip::make_address(kTunAddress4), 32); !ok) return ok;
  if (auto ok = nl_->addAddress(*index, ip::make_address(kTunAddress6), 128); !ok) return ok;
  return nl_->linkUp(*index, kTunMtu);
}

Result<run::Undo> LinuxPlatform::protectDNS(run::Device& device) {
  if (auto ok = installDnsFilter(device.name()); !ok) return fail(ok.error());
  return run::Undo([] { (void)removeTunnelDnsFilter(); });
}

Result<run::Undo> LinuxPlatform::installRoutes(run::Device& device) {
  auto index = ifindexOf(*nl_, device);
  if (!index) return fail(index.error());
  std::vector<Route> added;
  for (const char* prefix : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
    Route r;
    r.destination = ip::make_address(prefix);
    r.prefix = 1;
    r.ifindex = *index;
    if (auto ok = nl_->addRoute(r, false); !ok) {
      for (const auto& done : added) (void)nl_->deleteRoute(done);
      return fail(ok.error());
    }
    added.push_back(r);
  }
  return run::Undo([nl = nl_, added] {
    for (const auto& r : added) (void)nl->deleteRoute(r);
  });
}

Result<run::Undo> LinuxPlatform::setDNS(const ContextPtr&, run::Device& device) {
  if (resolvedFile(options_.resolvConf)) resolved_ = Resolved::Connect();
  if (resolved_) {
    auto index = ifindexOf(*nl_, device);
    if (!index) return fail(index.error());
    if (auto ok = resolved_->setLink(*index, options_.dns); !ok) {
      (void)resolved_->revertLink(*index);
      return fail(errorf("настройка DNS: %w", ok.error()));
    }
    return run::Undo([resolved = resolved_, index = *index] { (void)resolved->revertLink(index); });
  }
  ResolvConf conf{options_.resolvConf, options_.backupDir};
  auto undo = conf.point(options_.dns);
  if (!undo) return fail(errorf("настройка DNS: %w", undo.error()));
  return run::Undo(*undo);
}

Result<run::Undo> LinuxPlatform::watchNetwork(std::function<void()> changed) {
  auto watch = NetworkWatch::Start(std::move(changed), kTunName);
  if (!watch) return fail(errorf("наблюдение за сетью: %w", watch.error()));
  std::shared_ptr<NetworkWatch> held = std::move(*watch);
  return run::Undo([held]() mutable { held.reset(); });
}

void LinuxPlatform::flushDNS() {
  // glibc keeps no cache; resolved does.
  if (resolved_) (void)resolved_->flushCaches();
}

std::vector<std::string> removeLeftovers(Netlink& nl, const std::filesystem::path& resolvConf) {
  std::vector<std::string> found;
  ResolvConf conf{resolvConf, {}};
  if (auto restored = conf.restoreLeftover(); !restored) {
    found.push_back("resolv.conf: " + restored.error().message());
  } else if (*restored) {
    found.push_back(resolvConf.string() + " восстановлен");
  }
  if (auto removed = removeDnsFilter(); !removed) {
    found.push_back(removed.error().message());
  } else if (*removed) {
    found.push_back(std::string("таблица nftables inet ") + kFilterTable + " удалена");
  }
  if (auto routes = nl.ourRoutes(); routes) {
    int deleted = 0;
    for (const auto& r : *routes) {
      if (nl.deleteRoute(r)) ++deleted;
    }
    if (deleted > 0) found.push_back("удалено маршрутов: " + std::to_string(deleted));
  } else {
    found.push_back(routes.error().message());
  }
  return found;
}

}  // namespace vardel::linuxhost
