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
// failure, which ends the connection. Its record goes with it: the kernel
// deletes the interface when the descriptor closes.
class LinuxDevice final : public run::Device {
 public:
  LinuxDevice(std::unique_ptr<TunDevice> tun, unsigned index, std::shared_ptr<Journal> journal, Journal::Id record)
      : tun_(std::move(tun)), index_(index), journal_(std::move(journal)), record_(record) {}
  ~LinuxDevice() override {
    tun_.reset();
    journal_->remove(record_);
  }
  std::string name() const override { return tun_->name(); }
  std::uint64_t luid() const override { return index_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = tun_->Read(buffer);
    if (!n && !closed_) reportFailure(errorf("TUN read: %w", n.error()));
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    const Piece one[] = {packet};
    return WriteGather(one);
  }
  Result<std::size_t> WriteGather(std::span<const Piece> pieces) override {
    auto n = tun_->WriteGather(pieces);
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
  std::shared_ptr<Journal> journal_;
  const Journal::Id record_;
  std::atomic<bool> closed_{false};
};

// Deletes a route of ours; true when it is gone (also when it was already).
bool deleted(Netlink& nl, const Route& route) {
  auto ok = nl.deleteRoute(route);
  return ok || Netlink::absent(ok.error());
}

// Each address keeps the route it was given (or found again after a
// network change); `owned` when this run created it.
class LinuxBypasses final : public run::Bypasses {
 public:
  LinuxBypasses(std::shared_ptr<Netlink> nl, std::shared_ptr<Journal> journal)
      : nl_(std::move(nl)), journal_(std::move(journal)) {}

  bool add(const ip::address& address) override {
    auto route = nl_->routeTo(address);
    if (!route) return false;
    route->expires = kBypassLifetime;
    records_.push_back({*route, false, {}, {}});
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
      if (r.owned && deleted(*nl_, r.route)) settle(r, false);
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
    // The journal's records of the routes this address may have now, the
    // one of `route` last; several only while a move is under way.
    std::vector<Journal::Id> undo;
    std::string recorded;  // the text of the last
  };

  // Records `r.route` before it may be made: a kill in between leaves a
  // record of nothing, which replays as nothing.
  Status note(Record& r) {
    const UndoRecord record = RouteUndo{r.route};
    std::string text = formatRecord(record);
    if (!r.undo.empty() && r.recorded == text) return {};
    auto id = journal_->add(record);
    if (!id) return fail(id.error());
    r.undo.push_back(*id);
    r.recorded = std::move(text);
    return {};
  }

  // Keeps the record of the route in place (when there is one of ours)
  // and drops the others.
  void settle(Record& r, bool inPlace) {
    const std::size_t keep = inPlace ? 1 : 0;
    while (r.undo.size() > keep) {
      journal_->remove(r.undo.front());
      r.undo.erase(r.undo.begin());
    }
  }

  // Creates the route, or renews it when it is ours. Somebody else's stays.
  Status place(Record& r) {
    if (auto ok = note(r); !ok) return ok;
    auto made = nl_->addRoute(r.route, false);
    if (made) {
      r.owned = true;
      settle(r, true);
      return {};
    }
    if (!Netlink::exists(made.error())) {
      if (!r.owned) settle(r, false);  // none was made
      return made;
    }
    // Ours: renew it (its lifetime starts again), onto the next hop now
    // recorded. Somebody else's: leave it.
    if (!r.owned) {
      settle(r, false);
      return {};
    }
    auto renewed = nl_->addRoute(r.route, true);
    if (renewed) settle(r, true);
    return renewed;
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
  std::shared_ptr<Journal> journal_;
  std::vector<Record> records_;
};

Result<int> ifindexOf(Netlink& nl, const run::Device& device) { return nl.linkIndex(device.name()); }

// A block in our nftables table: the table's record is held while the
// block is in place (the table goes with the last block), and stays when
// its removal fails.
Result<run::Undo> recordedBlock(const std::shared_ptr<Journal>& journal, const std::function<Status()>& install,
                                std::function<Result<bool>()> remove) {
  auto id = journal->add(TableUndo{});
  if (!id) return fail(id.error());
  if (auto ok = install(); !ok) {
    journal->remove(*id);
    return fail(ok.error());
  }
  return run::Undo([journal, id = *id, remove = std::move(remove)] {
    if (remove()) journal->remove(id);
  });
}

}  // namespace

std::unique_ptr<run::Bypasses> LinuxPlatform::newBypasses() {
  return std::make_unique<LinuxBypasses>(nl_, options_.journal);
}

Result<run::Undo> LinuxPlatform::blockOutside(const run::OutsidePermits& permits) {
  return recordedBlock(
      options_.journal, [&] { return installOutsideFilter(permits); }, removeOutsideFilter);
}

Result<run::Undo> LinuxPlatform::permitDevice(run::Device& device) {
  // An element of the table's set: the table's record covers it.
  if (auto ok = permitInterface(device.name()); !ok) return fail(ok.error());
  return run::Undo([name = device.name()] { (void)unpermitInterface(name); });
}

Result<run::Undo> LinuxPlatform::blockDNS() {
  return recordedBlock(options_.journal, installConnectingDnsFilter, removeConnectingDnsFilter);
}

Result<std::shared_ptr<run::Device>> LinuxPlatform::openDevice() {
  auto tun = TunDevice::Open(kTunName, TunDevice::Offload::Segments);
  if (!tun) return fail(tun.error());
  const unsigned index = ::if_nametoindex((*tun)->name().c_str());
  if (index == 0) return fail(errnoError(errno, "if_nametoindex " + (*tun)->name()));
  // Recorded once its index is known; the interface dies with this process
  // anyway, so a kill before the record leaves nothing.
  auto id = options_.journal->add(LinkUndo{(*tun)->name(), static_cast<int>(index)});
  if (!id) return fail(id.error());
  return std::shared_ptr<run::Device>(
      std::make_shared<LinuxDevice>(std::move(*tun), index, options_.journal, *id));
}

Status LinuxPlatform::configureDevice(const ContextPtr&, run::Device& device) {
  // The addresses go with the interface: its record covers them.
  auto index = ifindexOf(*nl_, device);
  if (!index) return fail(index.error());
  if (auto ok = nl_->addAddress(*index, ip::make_address(kTunAddress4), 32); !ok) return ok;
  if (auto ok = nl_->addAddress(*index, ip::make_address(kTunAddress6), 128); !ok) return ok;
  return nl_->linkUp(*index, kTunMtu);
}

Result<run::Undo> LinuxPlatform::protectDNS(run::Device& device) {
  return recordedBlock(
      options_.journal, [&] { return installDnsFilter(device.name()); }, removeTunnelDnsFilter);
}

Result<run::Undo> LinuxPlatform::installRoutes(run::Device& device) {
  auto index = ifindexOf(*nl_, device);
  if (!index) return fail(index.error());
  struct Made {
    Route route;
    Journal::Id record;
  };
  std::vector<Made> added;
  auto undo = [nl = nl_, journal = options_.journal](const std::vector<Made>& routes) {
    for (const auto& m : routes) {
      if (deleted(*nl, m.route)) journal->remove(m.record);
    }
  };
  for (const char* prefix : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
    Route r;
    r.destination = ip::make_address(prefix);
    r.prefix = 1;
    r.ifindex = *index;
    auto id = options_.journal->add(RouteUndo{r});
    if (!id) {
      undo(added);
      return fail(id.error());
    }
    if (auto ok = nl_->addRoute(r, false); !ok) {
      options_.journal->remove(*id);
      undo(added);
      return fail(ok.error());
    }
    added.push_back({r, *id});
  }
  return run::Undo([undo, added] { undo(added); });
}

Result<run::Undo> LinuxPlatform::setDNS(const ContextPtr&, run::Device& device) {
  auto& journal = options_.journal;
  if (resolvedFile(options_.resolvConf)) resolved_ = Resolved::Connect();
  if (resolved_) {
    auto index = ifindexOf(*nl_, device);
    if (!index) return fail(index.error());
    auto id = journal->add(ResolvedUndo{*index});
    if (!id) return fail(errorf("настройка DNS: %w", id.error()));
    if (auto ok = resolved_->setLink(*index, options_.dns); !ok) {
      if (resolved_->revertLink(*index)) journal->remove(*id);
      return fail(errorf("настройка DNS: %w", ok.error()));
    }
    // resolved forgets the settings of a link that went.
    return run::Undo([resolved = resolved_, index = *index, journal, id = *id] {
      char name[IF_NAMESIZE];
      if (resolved->revertLink(index) || !::if_indextoname(static_cast<unsigned>(index), name)) journal->remove(id);
    });
  }
  ResolvConf conf{options_.resolvConf, options_.backupDir};
  auto id = journal->add(ResolvConfUndo{conf.file, conf.backupDir});
  if (!id) return fail(errorf("настройка DNS: %w", id.error()));
  // What is left after point() or its undo, whatever became of them, is
  // what the record's replay would find: the record goes once that is
  // nothing.
  auto forget = [conf, journal, id = *id] {
    if (conf.restore()) journal->remove(id);
  };
  auto undo = conf.point(options_.dns);
  if (!undo) {
    forget();
    return fail(errorf("настройка DNS: %w", undo.error()));
  }
  return run::Undo([undo = *undo, forget] {
    undo();
    forget();
  });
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

}  // namespace vardel::linuxhost
