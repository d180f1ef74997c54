#include "core/run/run.h"

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/cleanup.h"
#include "core/run/peers.h"
#include "core/run/platform.h"
#include "core/run/refresher.h"

namespace vardel::run {

namespace {

// The session's view of the adapter: the run keeps its own reference, so
// it can close the adapter and read its failures whatever the session does.
class SharedDevice final : public PacketDevice {
 public:
  explicit SharedDevice(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return d_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return d_->Write(packet); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<Device> d_;
};

// Wakes the wait loop: the context ended, or an error arrived.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // Waits until notified since the last call, or until `until`.
  void waitUntil(Clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return count_ != seen_; });
    seen_ = count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0, seen_ = 0;
};

std::string connectedDiagnostics(const Session& s) {
  return std::string(kAddressLabel) + s.Address() + "\n" + s.Diagnostics();
}

// The report of a complete connection; its traffic reader does not keep
// the session alive after the run.
StatusReport connectedReport(const std::shared_ptr<Session>& s) {
  StatusReport report{std::string(kConnected), true, connectedDiagnostics(*s)};
  report.TrafficNow = [weak = std::weak_ptr<Session>(s)] {
    const auto session = weak.lock();
    return session ? session->TrafficNow() : Traffic{};
  };
  return report;
}

// Whether the node has had no peer link up for the limit. A session that
// tells nothing of its peers never loses them.
class PeersWatch {
 public:
  explicit PeersWatch(Clock::duration limit) : limit_(limit) {}
  bool lost(const Session& s) {
    const auto peers = s.TrafficNow().peers;
    if (peers.empty() || std::any_of(peers.begin(), peers.end(), [](const PeerTraffic& p) { return p.up; })) {
      down_ = false;
      return false;
    }
    const auto now = Clock::now();
    if (!down_) {
      down_ = true;
      since_ = now;
    }
    return now - since_ >= limit_;
  }

 private:
  const Clock::duration limit_;
  bool down_ = false;
  Clock::time_point since_{};
};

// What one attempt at a connection uses of the run's lasting pieces.
struct Lasting {
  const std::vector<std::string>& peers;  // prepared
  BypassRefresher& refresher;
  std::function<void()> liftEarlyBlock;  // the first DNS block; once protectDNS holds
};

// One session with its adapter, from the session's start to its failure or
// the cancellation; `cleanup` collects the undoing, which runs after the
// result is set, so the decoration registered here can still change it.
// `connected` turns true at the kConnected report. Once `reconnecting`, the
// intermediate steps are not reported: the state stays kReconnecting.
Status attemptSteps(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config,
                    const Lasting& lasting, bool reconnecting, bool& connected, Cleanup& cleanup, Status& result) {
  const auto step = [&](std::string_view text, std::string diagnostics) {
    if (!reconnecting) status({std::string(text), false, std::move(diagnostics)});
  };
  // A refresher failure from the wait before this attempt is no news to it
  // (the refresher goes on trying).
  if (reconnecting) (void)lasting.refresher.failures().take();

  if (!config.newSession) return fail("run: no session factory");
  auto started = config.newSession(sessionSettings(config, lasting.peers));
  if (!started) return fail(started.error());
  std::shared_ptr<Session> session = *started;
  cleanup.add([session] { session->Close(); });
  lasting.refresher.session().set(session);
  cleanup.add([&lasting] { lasting.refresher.session().clear(); });
  cleanup.add([&ctx, &result, session] {
    if (!result && !ctx->done()) result = fail(errorf("%w\n\n%s", result.error(), session->Diagnostics()));
  });

  // The session closer: a cancellation closes the session at once, so a
  // probe in progress stops without waiting for its own limit. The release
  // (a child of the run's context) ends it either way.
  auto release = Context::child(ctx);
  auto closer = std::make_shared<std::thread>([ctx, release, session] {
    release->wait();
    if (ctx->done()) session->Close();
  });
  cleanup.add([release, closer] {
    release->cancel();
    closer->join();
  });

  step(kCheckingProxy, std::string(kAddressLabel) + session->Address() + "\n" + std::string(kFirstConnectionNote));
  if (auto ok = session->Probe(); !ok) return ok;
  if (auto why = ctx->err()) return fail(*why);

  step(kConfiguringAdapter, {});
  auto opened = platform.openDevice();
  if (!opened) return fail(opened.error());
  std::shared_ptr<Device> device = *opened;
  cleanup.add([device] { device->Close(); });
  if (auto ok = platform.configureDevice(ctx, *device); !ok) return ok;
  auto unpermit = platform.permitDevice(*device);
  if (!unpermit) return fail(unpermit.error());
  cleanup.add(*unpermit);
  if (auto ok = session->AttachDevice(std::make_unique<SharedDevice>(device)); !ok) return ok;
  auto unfilter = platform.protectDNS(*device);
  if (!unfilter) return fail(unfilter.error());
  cleanup.add(*unfilter);
  lasting.liftEarlyBlock();  // only now that protectDNS holds
  auto unroute = platform.installRoutes(*device);
  if (!unroute) return fail(unroute.error());
  cleanup.add(*unroute);
  auto undns = platform.setDNS(ctx, *device);
  if (!undns) return fail(undns.error());
  cleanup.add(*undns);
  platform.flushDNS();

  connected = true;
  status(connectedReport(session));

  // Wait for the first of: cancellation, an adapter failure, the session's
  // end, a refresher failure; report again at every tick.
  auto wake = std::make_shared<Wakeup>();
  auto onCancel = ctx->onCancel([wake](const Error&) { wake->notify(); });
  ErrorSlot& refreshErrors = lasting.refresher.failures();
  device->failures().onError([wake] { wake->notify(); });
  session->failures().onError([wake] { wake->notify(); });
  refreshErrors.onError([wake] { wake->notify(); });
  cleanup.add([device, session, &refreshErrors] {
    device->failures().onError(nullptr);
    session->failures().onError(nullptr);
    refreshErrors.onError(nullptr);
  });
  auto nextTick = Clock::now() + config.reportEvery;
  PeersWatch peers(config.peersLostAfter);
  for (;;) {
    if (ctx->done()) return {};
    if (auto e = device->failures().take()) return fail(*e);
    if (auto e = session->failures().take()) return fail(*e);
    if (auto e = refreshErrors.take()) return fail(*e);
    if (Clock::now() >= nextTick) {
      nextTick += config.reportEvery;
      if (peers.lost(*session)) return fail(std::string(kPeersLost));
      status(connectedReport(session));
      continue;
    }
    wake->waitUntil(nextTick);
  }
}

Status attempt(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config,
               const Lasting& lasting, bool reconnecting, bool& connected) {
  Status result;
  {
    Cleanup cleanup;
    result = attemptSteps(ctx, platform, status, config, lasting, reconnecting, connected, cleanup, result);
  }
  return result;
}

// The run's lasting steps, then its attempts: the first one's failure ends
// the run; after it has connected, each failure is followed by a wait and
// another attempt, until the context ends.
Status steps(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config,
             Cleanup& cleanup) {
  if (auto ok = config.profile.Validate(); !ok) return ok;
  if (auto ok = platform.prepare(ctx, [&](const std::string& text) { status({text, false, {}}); }); !ok) return ok;
  cleanup.add([&platform] { platform.flushDNS(); });

  status({std::string(kConnectingOverlay), false, {}});
  std::shared_ptr<Bypasses> bypasses = platform.newBypasses();
  auto peers = preparePeers(ctx, config.profile.Peers, platform, *bypasses);
  if (!peers) return fail(peers.error());
  if (auto ok = bypasses->refresh(); !ok) {
    bypasses->remove();
    return ok;
  }
  cleanup.add([bypasses] { bypasses->remove(); });

  // From here to the run's end nothing leaves outside the tunnel but the
  // node's links to the peers, whose routes are in place.
  auto unblock = platform.blockOutside({peerEndpoints(*peers), config.allowLan});
  if (!unblock) return fail(unblock.error());
  cleanup.add(*unblock);

  // Nothing below asks the system's resolver (the probe and DNS go through
  // the proxy): from here until protectDNS, no application's DNS leaves by
  // the physical link while the overlay connects.
  auto unblockDNS = platform.blockDNS();
  if (!unblockDNS) return fail(unblockDNS.error());
  auto unblockOnce = std::make_shared<Undo>(std::move(*unblockDNS));
  const auto liftEarlyBlock = [unblockOnce] {
    if (auto undo = std::exchange(*unblockOnce, nullptr)) undo();
  };
  cleanup.add(liftEarlyBlock);

  auto refresher = std::make_shared<BypassRefresher>(bypasses, config);
  cleanup.add([refresher] { refresher->stop(); });
  auto unwatch = platform.watchNetwork([refresher] { refresher->changed(); });
  if (!unwatch) return fail(unwatch.error());
  cleanup.add(*unwatch);

  const Lasting lasting{*peers, *refresher, liftEarlyBlock};
  bool connected = false;
  auto ended = attempt(ctx, platform, status, config, lasting, false, connected);
  if (!connected) return ended;
  const auto& delays = config.reconnectDelays;
  std::size_t waits = 0;  // since the last kConnected
  for (;;) {
    if (ctx->done()) return {};
    status({std::string(kReconnecting), false, ended ? std::string() : ended.error().message(), true});
    const auto delay = delays.empty() ? Clock::duration::zero() : delays[std::min(waits, delays.size() - 1)];
    ++waits;
    if (ctx->waitFor(delay)) return {};
    connected = false;
    ended = attempt(ctx, platform, status, config, lasting, true, connected);
    if (connected) waits = 0;
  }
}

}  // namespace

std::string sessionSettings(const Config& config, const std::vector<std::string>& peers) {
  boost::json::object o;
  o["host"] = config.profile.Host;
  o["port"] = config.profile.Port;
  boost::json::array list;
  for (const auto& p : peers) list.emplace_back(p);
  o["peers"] = std::move(list);
  o["seed"] = config.seed;
  if (!config.certificates.empty()) o["certificates"] = config.certificates;
  return boost::json::serialize(o);
}

Status Run(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config) {
  Cleanup cleanup;
  return steps(ctx, platform, status, config, cleanup);
}

}  // namespace vardel::run
