#include "core/run/run.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/run/peers.h"
#include "core/run/platform.h"
#include "core/run/refresher.h"
#include "core/run/steps.h"
#include "core/run/timeline.h"

namespace vardel::run {

namespace {

namespace asio = boost::asio;

// The session's view of the adapter: the run keeps its own reference, so
// it can close the adapter whatever the session does.
class SharedDevice final : public PacketDevice {
 public:
  explicit SharedDevice(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return d_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return d_->Write(packet); }
  Result<std::size_t> WriteGather(std::span<const Piece> pieces) override { return d_->WriteGather(pieces); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<Device> d_;
};

std::string connectedDiagnostics(const Session& s) {
  return std::string(kAddressLabel) + s.Address() + "\n" + s.Diagnostics();
}

// The report of a complete connection; its traffic reader does not keep
// the session alive after the run.
StatusReport connectedReport(const std::shared_ptr<Session>& s, const Timeline& timeline) {
  StatusReport report{std::string(kConnected), true, connectedDiagnostics(*s)};
  report.Timeline = timeline.text();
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

// Runs `fn` on a thread of its own and resumes on the caller's executor with
// its result: for the session's calls that may take long (the node's start,
// the probe), while the control executor's timers go on.
// `fn` is the caller's own: g++ 12 mishandles a temporary handed to a
// coroutine by value.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> aside(F& fn) {
  auto control = co_await asio::this_coro::executor;
  std::optional<std::invoke_result_t<F&>> result;
  std::thread worker;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        worker = std::thread([&result, &fn, control, handler = std::move(handler)]() mutable {
          result.emplace(fn());
          asio::post(control, std::move(handler));
        });
      },
      asio::use_awaitable);
  worker.join();
  co_return std::move(*result);
}

// A call of `aside` started now and awaited later, so that the control
// thread makes other steps meanwhile; it must be awaited on every way out
// (it refers to the caller's `fn`). ended() is when `fn` returned.
template <class F>
class Overlapped {
 public:
  using Value = std::invoke_result_t<F&>;
  Overlapped(const asio::any_io_executor& control, F& fn) : fn_(fn), done_(control, Clock::time_point::max()) {
    asio::co_spawn(control, aside(timed_), [this](std::exception_ptr e, Value v) {
      if (e) std::rethrow_exception(e);
      value_.emplace(std::move(v));
      done_.cancel();
    });
  }
  bool finished() const { return value_.has_value(); }
  asio::awaitable<Value> result() {
    while (!value_) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(*value_);
  }
  Clock::time_point ended() const { return ended_; }

 private:
  F& fn_;
  Clock::time_point ended_{};  // written by the worker before its result is posted
  std::function<Value()> timed_ = [this] {
    auto v = fn_();
    ended_ = Clock::now();
    return v;
  };
  std::optional<Value> value_;
  asio::steady_timer done_;
};

// The control thread's wait for the first of a time and a wake(). A wake
// while nothing waits is lost, so the waiter checks its conditions first:
// wakes are handlers on the same executor and only run while it waits.
class Alarm {
 public:
  explicit Alarm(const asio::any_io_executor& control) : timer_(control) {}
  asio::awaitable<void> waitUntil(Clock::time_point until) {
    timer_.expires_at(until);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The run on its control executor: the lasting steps, then the attempts.
// Every step, timer and reaction runs on the run's own thread; only the
// session's slow calls go aside, and a cancel closes the session at once.
class Runner {
 public:
  Runner(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config,
         asio::any_io_executor control)
      : ctx_(ctx), platform_(platform), status_(status), config_(config), control_(control), alarm_(control),
        steps_(config.onStep, Clock::now()) {
    // A cancel reaches the run as a handler: the session closes, which ends
    // a probe in progress, and the waiting step wakes.
    cancelled_ = ctx->onCancel([this](const Error&) {
      asio::post(control_, [this] {
        if (session_) session_->Close();
        alarm_.wake();
      });
    });
  }
  ~Runner() {
    cancelled_.reset();
    steps_.unwindTo(0);  // after an exception only: run() unwinds itself
  }

  asio::awaitable<Status> run() {
    auto result = co_await lasting();
    steps_.unwindTo(0);
    co_return result;
  }

 private:
  // The run's lasting steps, then its attempts: the first one's failure
  // ends the run; after it has connected, each failure is followed by a
  // wait and another attempt, until the context ends.
  asio::awaitable<Status> lasting() {
    if (auto ok = config_.profile.Validate(); !ok) co_return ok;
    steps_.begin("prepare");
    if (auto ok = platform_.prepare(ctx_, [&](const std::string& text) { status_({text, false, {}}); }); !ok) {
      co_return ok;
    }
    steps_.done("prepare", [this] { platform_.flushDNS(); });

    status_({std::string(kConnectingOverlay), false, {}});
    steps_.begin("bypasses");
    std::shared_ptr<Bypasses> bypasses = platform_.newBypasses();
    auto peers = preparePeers(ctx_, config_.profile.Peers, platform_, *bypasses);
    if (!peers) co_return fail(peers.error());
    peers_ = std::move(*peers);
    steps_.done("bypasses", [bypasses] { bypasses->remove(); });
    if (auto ok = bypasses->refresh(); !ok) co_return ok;

    // From here to the run's end nothing leaves outside the tunnel but the
    // node's links to the peers, whose routes are in place.
    if (auto ok = steps_.add("block outside",
                             [&] { return platform_.blockOutside({peerEndpoints(peers_), config_.allowLan}); });
        !ok) {
      co_return ok;
    }
    // Nothing below asks the system's resolver (the probe and DNS go through
    // the proxy): from here until protectDNS, no application's DNS leaves by
    // the physical link while the overlay connects.
    if (auto ok = steps_.add("block DNS", [&] { return platform_.blockDNS(); }); !ok) co_return ok;

    steps_.begin("watch network");
    refresher_ = std::make_shared<BypassRefresher>(control_, bypasses, config_);
    refresher_->start();
    auto unwatch = platform_.watchNetwork([refresher = refresher_] { refresher->changed(); });
    if (!unwatch) {
      refresher_->stop();
      co_return fail(unwatch.error());
    }
    steps_.done("watch network", [this, unwatch = std::move(*unwatch)] {
      unwatch();
      refresher_->stop();
    });
    lastingTimeline_ = steps_.timeline().mark();

    bool connected = false;
    auto ended = co_await attempt(false, connected);
    if (!connected) co_return ended;
    const auto& delays = config_.reconnectDelays;
    std::size_t waits = 0;  // since the last kConnected
    for (;;) {
      if (ctx_->done()) co_return Status{};
      status_({std::string(kReconnecting), false, ended ? std::string() : ended.error().message(), true});
      const auto delay = delays.empty() ? Clock::duration::zero() : delays[std::min(waits, delays.size() - 1)];
      ++waits;
      const auto until = Clock::now() + delay;
      while (!ctx_->done() && Clock::now() < until) co_await alarm_.waitUntil(until);
      if (ctx_->done()) co_return Status{};
      connected = false;
      ended = co_await attempt(true, connected);
      if (connected) waits = 0;
    }
  }

  // One session with its adapter, from the session's start to its failure
  // or the cancellation; its steps are undone before it returns. An error
  // after the session started carries the session's diagnostics unless the
  // context ended.
  asio::awaitable<Status> attempt(bool reconnecting, bool& connected) {
    const auto mark = steps_.mark();
    steps_.timeline().rewind(lastingTimeline_);  // the attempt before is over
    auto failures = std::make_shared<FailureSignal>();
    refresher_->follow(failures, nullptr);
    std::shared_ptr<Session> session;
    auto result = co_await attemptSteps(reconnecting, connected, failures, session);
    failures->silence();  // the way out breaks things on purpose
    if (!result && session && !ctx_->done()) {
      result = fail(errorf("%w\n\n%s", result.error(), session->Diagnostics()));
    }
    steps_.unwindTo(mark);
    refresher_->follow(nullptr, nullptr);
    co_return result;
  }

  // `connected` turns true at the kConnected report. Once `reconnecting`,
  // the intermediate steps are not reported: the state stays kReconnecting.
  asio::awaitable<Status> attemptSteps(bool reconnecting, bool& connected, const FailureSignalPtr& failures,
                                       std::shared_ptr<Session>& session) {
    const auto step = [&](std::string_view text, std::string diagnostics) {
      if (!reconnecting) status_({std::string(text), false, std::move(diagnostics)});
    };
    if (!config_.newSession) co_return fail("run: no session factory");
    const auto settings = sessionSettings(config_, peers_);
    auto start = [&] { return config_.newSession(settings, failures); };
    steps_.begin("session");
    auto started = co_await aside(start);
    if (!started) co_return fail(started.error());
    session = *started;
    session_ = session;
    refresher_->follow(failures, session);
    steps_.done("session", [this, session] {
      refresher_->follow(nullptr, nullptr);
      session_ = nullptr;
      session->Close();
    });
    if (ctx_->done()) session->Close();  // cancelled while it started

    step(kCheckingProxy, std::string(kAddressLabel) + session->Address() + "\n" + std::string(kFirstConnectionNote));
    // The probe waits mostly for the overlay's first tunnel: the adapter is
    // made, configured and let through the block meanwhile. Nothing is
    // routed into it before the probe has passed, and its steps are undone
    // with the rest when the probe fails.
    auto probe = [&] { return session->Probe(); };
    steps_.begin("probe");
    Overlapped probing(control_, probe);
    std::shared_ptr<Device> device;
    auto adapted = ctx_->done() ? Status(fail(*ctx_->err())) : adapterSteps(failures, device);
    if (!adapted && !probing.finished()) session->Close();  // ends the probe; the adapter's error counts
    auto probed = co_await probing.result();
    // After a cancel the probe's error tells it (the adapter's would be a
    // step cut short); otherwise the adapter's failure ended the probe.
    if (!adapted && !ctx_->done()) co_return adapted;
    if (!probed) co_return probed;
    if (!adapted) co_return adapted;
    if (auto why = ctx_->err()) co_return fail(*why);
    steps_.done("probe", nullptr, probing.ended());

    step(kConfiguringAdapter, {});
    steps_.begin("attach");
    if (auto ok = session->AttachDevice(std::make_unique<SharedDevice>(device)); !ok) co_return ok;
    steps_.done("attach");
    if (auto ok = steps_.add("protect DNS", [&] { return platform_.protectDNS(*device); }); !ok) co_return ok;
    steps_.undoNow("block DNS");  // only now that protectDNS holds
    if (auto ok = steps_.add("routes", [&] { return platform_.installRoutes(*device); }); !ok) co_return ok;
    if (auto ok = steps_.add("DNS servers", [&] { return platform_.setDNS(ctx_, *device); }); !ok) co_return ok;
    platform_.flushDNS();
    // The node's own milestones go in as marks where they happened, among
    // the run's steps.
    for (const auto& m : session->OverlayMilestones()) steps_.timeline().end(m.name, m.at);
    steps_.timeline().end(kConnected);

    connected = true;
    status_(connectedReport(session, steps_.timeline()));

    // Wait for the first of: cancellation, the attempt's failure (the
    // adapter, the session or the refresher); report again at every tick.
    failures->onReport([this] { asio::post(control_, [this] { alarm_.wake(); }); });
    auto nextTick = Clock::now() + config_.reportEvery;
    PeersWatch peers(config_.peersLostAfter);
    for (;;) {
      if (ctx_->done()) co_return Status{};
      if (auto e = failures->first()) co_return fail(*e);
      if (Clock::now() >= nextTick) {
        nextTick += config_.reportEvery;
        if (peers.lost(*session)) co_return fail(std::string(kPeersLost));
        status_(connectedReport(session, steps_.timeline()));
        continue;
      }
      co_await alarm_.waitUntil(nextTick);
    }
  }

  // The adapter's steps up to its permit through the block, on this thread
  // while the probe runs aside.
  Status adapterSteps(const FailureSignalPtr& failures, std::shared_ptr<Device>& device) {
    steps_.begin("adapter");
    auto opened = platform_.openDevice();
    if (!opened) return fail(opened.error());
    device = *opened;
    device->reportTo(failures);
    steps_.done("adapter", [device] { device->Close(); });
    steps_.begin("configure adapter");
    if (auto ok = platform_.configureDevice(ctx_, *device); !ok) return ok;
    steps_.done("configure adapter");
    return steps_.add("permit adapter", [&] { return platform_.permitDevice(*device); });
  }

  const ContextPtr& ctx_;
  Platform& platform_;
  const StatusFunc& status_;
  const Config& config_;
  asio::any_io_executor control_;
  Alarm alarm_;
  StepList steps_;
  std::vector<std::string> peers_;             // prepared
  std::shared_ptr<BypassRefresher> refresher_;  // from "watch network" on
  std::shared_ptr<Session> session_;            // the attempt's, for the cancel
  std::size_t lastingTimeline_ = 0;             // the timeline's mark after the lasting steps
  CancelRegistration cancelled_;
};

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
  asio::io_context control;
  Runner runner(ctx, platform, status, config, control.get_executor());
  Status result;
  asio::co_spawn(control, runner.run(), [&](std::exception_ptr e, Status r) {
    control.stop();
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  control.run();
  return result;
}

}  // namespace vardel::run
