// One connection session to the exit proxy over the Yggdrasil overlay: the
// overlay packet stack on a running node's packet interface, the
// proxied dial, the relay of intercepted flows, DNS over HTTPS, the proxy
// probe, the adapter stack, diagnostics and shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/dial.h"
#include "core/base/endpoint.h"
#include "core/base/error.h"
#include "core/base/failure_signal.h"
#include "core/base/overlay_node.h"
#include "core/base/packet_device.h"
#include "core/base/stream.h"
#include "core/engine/settings.h"
#include "core/packetstack/stack.h"

namespace vardel::protocol {
class HttpClient;
}

namespace vardel::engine {

// Outside services the session talks to and its time limits. The defaults
// are the real ones; tests point them at hosts of their own.
struct SessionOptions {
  std::string resolver = "https://1.1.1.1/dns-query";  // DNS over HTTPS
  std::string probeHost = "check.torproject.org";      // GET https://<host>/api/ip
  std::chrono::seconds relayLife{30 * 60};             // absolute life of a relayed connection
  std::chrono::milliseconds tunnelSetup{30'000};       // a relay's CONNECT tunnel, dial and answer
  std::chrono::milliseconds requestLimit{30'000};      // one HTTPS request as a whole (DoH, probe)
  std::chrono::milliseconds probeLimit{90'000};        // Probe, all attempts together
  // How the proxy itself is reached; empty: over the overlay stack. Tests
  // put a proxy of their own on loopback here.
  EndpointDialFunc proxyDial;
  // Where the session's end goes (see Session::failures); one of its own
  // when empty.
  FailureSignalPtr failures;
};

// The settings' "certificates" hold no certificate the HTTPS client can load.
inline constexpr std::string_view kNoCertificateGiven =
    "в переданных корневых сертификатах нет ни одного читаемого сертификата PEM";

struct Counters {
  std::uint64_t dialAttempts = 0, dialSuccess = 0, uploaded = 0, downloaded = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kMaxEvents = 24;
  static constexpr int kSlots = 128;

  // Starts the overlay stack on `node`, already started with `settings`'
  // seed and peers; the session owns the node from here. On failure the
  // node is closed and nothing is left running.
  static Result<std::shared_ptr<Session>> NewSession(std::unique_ptr<OverlayNode> node, const ValidSettings& settings,
                                                     SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The node's overlay address (200::/7).
  const std::string& Address() const { return address_; }

  // Blocks up to options.probeLimit: the proxy reaches the probe service (through
  // Tor in Tor mode).
  Status Probe();
  // Puts the adapter stack with flow interception on the device. The device
  // is the session's in every case (closed on failure).
  Status AttachDevice(std::unique_ptr<PacketDevice> device);
  // The counters, the events, a line per packet stack and, last, the flows:
  // relays running and the lwIP core's pcbs.
  std::string Diagnostics() const;
  // The session's end while it runs: the overlay's node or the adapter
  // stopped giving packets ("Yggdrasil: read: ..." or "TUN: read: ...").
  // Nothing arrives here once Close began.
  FailureSignal& failures() { return *failures_; }
  // Idempotent, from any thread, never fails, does not wait for relays.
  void Close();

  // The proxied dial: a CONNECT tunnel through the proxy over the overlay.
  asio::awaitable<Result<StreamPtr>> dial(ContextPtr ctx, Destination to);
  void note(std::string text);
  // The stream handler of the adapter stack (starts the relay task).
  void relay(StreamPtr conn, Endpoint to);
  // The datagram handler and DNS-over-TCP answerer.
  asio::awaitable<Result<std::vector<std::uint8_t>>> dns(std::vector<std::uint8_t> query);

  Counters counters() const;
  std::vector<std::string> events() const;

  struct Private {};
  explicit Session(Private) {}

 private:
  friend struct SessionInternals;  // tests/support/session_internals.h

  bool track(Stream* conn);
  void untrack(Stream* conn);
  bool takeSlot();
  void giveSlot() { slots_.fetch_sub(1); }
  asio::awaitable<void> relayTask(StreamPtr conn, std::shared_ptr<const Destination> destination);
  asio::awaitable<void> dnsOverTcp(Stream& conn);
  asio::awaitable<void> tunnel(Stream& conn, const Destination& destination);

  mutable std::mutex mu_;
  std::mutex attachMu_;                              // one AttachDevice at a time
  ContextPtr ctx_;                                   // set once
  std::shared_ptr<packetstack::Stack> overlay_;      // set once
  OverlayNode* node_ = nullptr;                      // set once; overlay_ owns it
  std::shared_ptr<packetstack::Stack> tun_;          // mu_
  std::shared_ptr<protocol::HttpClient> http_;       // set once
  Endpoint proxy_;                                   // set once
  bool tor_ = false;                                 // set once
  std::string address_;                              // set once
  SessionOptions options_;                              // set once
  bool closed_ = false;                              // mu_
  std::set<Stream*> conns_;                          // mu_
  std::atomic<int> slots_{0};                        // relays running
  Counters counters_;                                // mu_
  std::deque<std::string> events_;                   // mu_
  // Handed to the stacks, whose readers report into it directly.
  FailureSignalPtr failures_;  // set once
};

}  // namespace vardel::engine
