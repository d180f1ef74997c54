#include "core/run/run.h"

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/cleanup.h"
#include "core/run/peers.h"

namespace vardel::run {

namespace {

// The engine's session behind the run's interface.
class EngineSession final : public Session {
 public:
  explicit EngineSession(std::shared_ptr<engine::Session> s) : s_(std::move(s)) {}
  std::string Address() const override { return s_->Address(); }
  Status Probe() override { return s_->Probe(); }
  Status AttachDevice(std::unique_ptr<PacketDevice> device) override { return s_->AttachDevice(std::move(device)); }
  std::string Diagnostics() const override { return s_->Diagnostics(); }
  Traffic TrafficNow() const override {
    const auto c = s_->counters();
    return {c.uploaded, c.downloaded, s_->peers()};
  }
  void RetryPeers() override { s_->RetryPeers(); }
  void Close() override { s_->Close(); }
  ErrorSlot& failures() override { return s_->failures(); }

 private:
  std::shared_ptr<engine::Session> s_;
};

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

// Network changes as the refresher sees them: a burst of notifications
// becomes one reaction, once no change came for `settle` (at most `limit`
// after the first of the burst), so the network has its new shape.
class NetworkChanges {
 public:
  enum class Wake { Tick, Change, Stop };
  NetworkChanges(Clock::duration settle, Clock::duration limit) : settle_(settle), limit_(limit) {}

  void notify() {
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (!pending_) first_ = now;
      pending_ = true;
      last_ = now;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Waits for the first of: stop, a settled burst of changes, `tick`.
  Wake wait(Clock::time_point tick) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return Wake::Stop;
      const auto now = Clock::now();
      auto until = tick;
      if (pending_) {
        const auto settled = std::min(last_ + settle_, first_ + limit_);
        if (now >= settled) {
          pending_ = false;
          return Wake::Change;
        }
        until = std::min(until, settled);
      }
      if (now >= tick) return Wake::Tick;
      cv_.wait_until(lock, until);
    }
  }

 private:
  const Clock::duration settle_, limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, stopped_ = false;  // mu_
  Clock::time_point first_, last_;          // mu_
};

// The session for the refresher, once it exists; clear() waits for a call
// in progress, so the session is not asked anything after it.
class SessionSlot {
 public:
  void set(std::shared_ptr<Session> s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
  }
  void clear() { set(nullptr); }
  void retryPeers() {
    std::lock_guard lock(mu_);
    if (s_) s_->RetryPeers();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Session> s_;  // mu_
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

// The steps; `cleanup` collects the undoing, which runs after the result is
// set, so the decoration registered here can still change it.
Status steps(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config,
             Cleanup& cleanup, Status& result) {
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

  // Nothing below asks the system's resolver (the probe and DNS go through
  // the proxy): from here until protectDNS, no application's DNS leaves by
  // the physical link while the overlay connects.
  auto unblock = platform.blockDNS();
  if (!unblock) return fail(unblock.error());
  auto unblockOnce = std::make_shared<Undo>(std::move(*unblock));
  const auto liftEarlyBlock = [unblockOnce] {
    if (auto undo = std::exchange(*unblockOnce, nullptr)) undo();
  };
  cleanup.add(liftEarlyBlock);

  // The bypass refresher: renews the routes at every tick and, after a
  // network change, moves them and has the node retry its peers; it reports
  // the first failure (then stops).
  auto changes = std::make_shared<NetworkChanges>(config.settleFor, config.settleLimit);
  auto refreshErrors = std::make_shared<ErrorSlot>();
  auto sessionSlot = std::make_shared<SessionSlot>();
  auto refresher = std::make_shared<std::thread>([changes, refreshErrors, bypasses, sessionSlot,
                                                  every = config.refreshEvery] {
    auto next = Clock::now() + every;
    for (;;) {
      Status ok;
      switch (changes->wait(next)) {
        case NetworkChanges::Wake::Stop:
          return;
        case NetworkChanges::Wake::Tick:
          next += every;
          ok = bypasses->refresh();
          break;
        case NetworkChanges::Wake::Change:
          ok = bypasses->reroute();
          if (ok) sessionSlot->retryPeers();
          break;
      }
      if (!ok) {
        refreshErrors->offer(ok.error());
        return;
      }
    }
  });
  cleanup.add([changes, refresher] {
    changes->stop();
    refresher->join();
  });
  auto unwatch = platform.watchNetwork([changes] { changes->notify(); });
  if (!unwatch) return fail(unwatch.error());
  cleanup.add(*unwatch);

  auto newSession = config.newSession ? config.newSession : engineSessions();
  auto started = newSession(sessionSettings(config, *peers));
  if (!started) return fail(started.error());
  std::shared_ptr<Session> session = *started;
  cleanup.add([session] { session->Close(); });
  sessionSlot->set(session);
  cleanup.add([sessionSlot] { sessionSlot->clear(); });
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

  status({std::string(kCheckingProxy), false,
          std::string(kAddressLabel) + session->Address() + "\n" + std::string(kFirstConnectionNote)});
  if (auto ok = session->Probe(); !ok) return ok;
  if (auto why = ctx->err()) return fail(*why);

  status({std::string(kConfiguringAdapter), false, {}});
  auto opened = platform.openDevice();
  if (!opened) return fail(opened.error());
  std::shared_ptr<Device> device = *opened;
  cleanup.add([device] { device->Close(); });
  if (auto ok = platform.configureDevice(ctx, *device); !ok) return ok;
  if (auto ok = session->AttachDevice(std::make_unique<SharedDevice>(device)); !ok) return ok;
  auto unfilter = platform.protectDNS(*device);
  if (!unfilter) return fail(unfilter.error());
  cleanup.add(*unfilter);
  liftEarlyBlock();  // only now that protectDNS holds
  auto unroute = platform.installRoutes(*device);
  if (!unroute) return fail(unroute.error());
  cleanup.add(*unroute);
  auto undns = platform.setDNS(ctx, *device);
  if (!undns) return fail(undns.error());
  cleanup.add(*undns);
  platform.flushDNS();

  status(connectedReport(session));

  // Wait for the first of: cancellation, an adapter failure, the session's
  // end, a refresher failure; report again at every tick.
  auto wake = std::make_shared<Wakeup>();
  auto onCancel = ctx->onCancel([wake](const Error&) { wake->notify(); });
  device->failures().onError([wake] { wake->notify(); });
  session->failures().onError([wake] { wake->notify(); });
  refreshErrors->onError([wake] { wake->notify(); });
  cleanup.add([device, session, refreshErrors] {
    device->failures().onError(nullptr);
    session->failures().onError(nullptr);
    refreshErrors->onError(nullptr);
  });
  auto nextTick = Clock::now() + config.reportEvery;
  for (;;) {
    if (ctx->done()) return {};
    if (auto e = device->failures().take()) return fail(*e);
    if (auto e = session->failures().take()) return fail(*e);
    if (auto e = refreshErrors->take()) return fail(*e);
    if (Clock::now() >= nextTick) {
      nextTick += config.reportEvery;
      status(connectedReport(session));
      continue;
    }
    wake->waitUntil(nextTick);
  }
}

}  // namespace

SessionFactory engineSessions(engine::SessionOptions options) {
  return [options](const std::string& settings) -> Result<std::shared_ptr<Session>> {
    auto s = engine::Session::NewSession(settings, options);
    if (!s) return fail(s.error());
    return std::shared_ptr<Session>(std::make_shared<EngineSession>(std::move(*s)));
  };
}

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
  Status result;
  {
    Cleanup cleanup;
    result = steps(ctx, platform, status, config, cleanup, result);
  }
  return result;
}

}  // namespace vardel::run
