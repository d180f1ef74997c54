// One connection, from the connect request to a clean stop: `Run` validates
// the profile, prepares the peers and their bypass routes (renewed every
// Config::refreshEvery, and moved at once when the network changes, when the
// node also retries its peers), blocks everything outside the tunnel but the
// node's links to its peers (and the local network when allowed), blocks DNS
// on every interface, starts the session, probes the proxy while it opens
// and configures the adapter and lets it through the block, attaches it
// once the probe has passed, blocks DNS
// leaks but on the adapter (and lifts the first DNS block), routes everything
// into the adapter, points the system's DNS at it, and then reports the
// status every Config::reportEvery until the context is cancelled.
// Once connected, a failure of the adapter, the session or the refresher
// does not end the run: the block stays, the run reports kReconnecting and,
// after the next of Config::reconnectDelays, makes the session, the adapter
// and what belongs to the adapter again.
// Every change is a named step with its undo (see StepFunc), undone in
// reverse order on every way out. The steps, the reports, the refresher's
// timers and every wait run on one control executor driven by the calling
// thread; only the session's start and its probe run aside, so the
// refresher and a cancel are served meanwhile. One failure signal per
// attempt gathers the ends of the session, the adapter and the refresher:
// the first one counts. The machine changes themselves belong to a
// Platform; this sequence is the same on every host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/failure_signal.h"
#include "core/base/overlay_node.h"
#include "core/base/packet_device.h"
#include "core/profile/profile.h"

namespace vardel::run {

// core/run/platform.h; only its callers need the machine's side.
class Platform;

inline constexpr std::string_view kConnectingOverlay = "Подключение к Yggdrasil…";
inline constexpr std::string_view kCheckingProxy = "Проверка прокси…";
inline constexpr std::string_view kConfiguringAdapter = "Настройка виртуального адаптера…";
inline constexpr std::string_view kConnected = "Подключено";
inline constexpr std::string_view kReconnecting = "Переподключение…";
inline constexpr std::string_view kAddressLabel = "Встроенный адрес: ";
inline constexpr std::string_view kPeersLost = "связь со всеми пирами Yggdrasil потеряна";
inline constexpr std::string_view kFirstConnectionNote = "Первое соединение может занять до 90 секунд.";

// What a connected session has moved, read when asked (nothing is counted
// for it on the data path): the relayed bytes (which grow as each relay's
// direction ends) and the overlay node's peer table with its per-link
// bytes (which grow as packets pass).
using PeerTraffic = PeerState;
struct Traffic {
  std::uint64_t uploaded = 0, downloaded = 0;
  std::vector<PeerTraffic> peers;
};
using TrafficFunc = std::function<Traffic()>;

// One status report.
struct StatusReport {
  std::string Text;         // the one-line state
  bool Connected = false;   // only while the connection is complete
  std::string Diagnostics;  // multi-line, or empty
  bool Reconnecting = false;  // the connection dropped and is being made again; everything stays blocked
  // With Connected: reads the session's traffic now, from any thread; an
  // empty Traffic once the run has let the session go.
  TrafficFunc TrafficNow = nullptr;
  // With Connected: when each step of the run began and how long it took,
  // up to this connection (Timeline::text, one line per step).
  std::string Timeline = {};
};
using StatusFunc = std::function<void(const StatusReport&)>;

// The session as the run uses it; the engine's in the product
// (client::engineSessions).
class Session {
 public:
  virtual ~Session() = default;
  virtual std::string Address() const = 0;
  virtual Status Probe() = 0;
  virtual Status AttachDevice(std::unique_ptr<PacketDevice> device) = 0;
  virtual std::string Diagnostics() const = 0;
  // Read when asked, from any thread; an empty one for sessions that count nothing.
  virtual Traffic TrafficNow() const { return {}; }
  // After a network change: the overlay node dials its peers again now.
  // From any thread, also after Close (then it does nothing).
  virtual void RetryPeers() {}
  // Where the overlay node's way to the proxy stood, for the timeline; from
  // the run's thread, before Close.
  virtual std::vector<OverlayMilestone> OverlayMilestones() const { return {}; }
  virtual void Close() = 0;
};
// Makes a session with the settings; the session reports its own end while
// connected (its overlay node or adapter stopped giving packets) into
// `failures`, the attempt's signal, and the run makes a new session.
using SessionFactory =
    std::function<Result<std::shared_ptr<Session>>(const std::string& settings, FailureSignalPtr failures)>;

// Each named step of the run as it is done (undone false) and as its change
// is undone (undone true), on the run's thread. The names, in order:
// "prepare", "bypasses", "block outside", "block DNS", "watch network", then
// per attempt "session", "adapter", "configure adapter", "permit adapter"
// (made while the probe runs), "probe", "attach", "protect DNS", "routes",
// "DNS servers".
using StepFunc = std::function<void(std::string_view name, bool undone)>;

struct Config {
  std::string seed;             // the store's seed, into the session settings
  profile::Profile profile;     // the selected profile
  std::string certificates;     // extra PEM roots for the session; "" for none
  bool allowLan = true;         // the store's "allow LAN" switch, for the kill switch
  SessionFactory newSession;    // makes each attempt's session; required
  StepFunc onStep;              // none when empty
  Clock::duration refreshEvery = std::chrono::seconds(10);  // bypass renewal
  Clock::duration reportEvery = std::chrono::seconds(2);    // "Подключено" reports
  // A network change moves the bypass routes and retries the peers once no
  // further change came for settleFor, and at most settleLimit after the
  // first change of a burst.
  Clock::duration settleFor = std::chrono::milliseconds(300);
  Clock::duration settleLimit = std::chrono::seconds(2);
  // A connection whose overlay node has had no peer link up for this long
  // has dropped (checked at each report): the node keeps redialling them on
  // its own, but the user is told and the session made anew.
  Clock::duration peersLostAfter = std::chrono::seconds(15);
  // The waits before each new attempt after the connection dropped; the
  // last one repeats. Back to the first once connected again.
  std::vector<Clock::duration> reconnectDelays = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                                  std::chrono::seconds(4),  std::chrono::seconds(8),
                                                  std::chrono::seconds(16), std::chrono::seconds(30)};
};

// The session settings JSON: "host", "port", "peers" (the prepared list),
// "seed", and "certificates" when there are any.
std::string sessionSettings(const Config& config, const std::vector<std::string>& peers);

// No error when the run ended because `ctx` was cancelled while connected
// or reconnecting; otherwise the error of the failed step before the first
// kConnected. Unless the context was cancelled, an error after the session
// started carries the session's diagnostics after an empty line (so do the
// diagnostics of a kReconnecting report). `status` is called on this thread
// only, in order.
Status Run(const ContextPtr& ctx, Platform& platform, const StatusFunc& status, const Config& config);

}  // namespace vardel::run
