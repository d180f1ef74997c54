/*
 * Builds a session around an overlay node and runs its life until Close. Tunnels and the HTTP
 * client's connections share one dial through the proxy, while an attached device gets a stack of
 * its own that hands connections to relay and DNS queries to dns. mu_ guards the counters, the
 * events, the tracked connections, closed_ and tun_. Close sets closed_ under that lock, and track
 * and AttachDevice check it there, so nothing new is registered once closing has begun.
 */
#include "core/engine/session.h"

#include <fmt/format.h>

#include "core/base/cleanup.h"
#include "core/base/dial.h"
#include "core/base/network_thread.h"
#include "core/protocol/connect.h"
#include "core/protocol/https_client.h"

namespace vardel::engine {

Result<std::shared_ptr<Session>> Session::NewSession(std::unique_ptr<OverlayNode> node, const ValidSettings& settings,
                                                     SessionOptions options) {
  const auto address = node->AddressBytes();
  const std::string addressText = node->Address();
  // Every dial goes to the proxy: its path is looked up as soon as the node
  // has joined the tree, not when a retransmitted SYN asks again.
  node->WarmRoute(settings.host);
  // The node is moved into the stack below, so this plain pointer is taken first; Diagnostics
  // reads the runtime figures through it.
  OverlayNode* nodeView = node.get();
  auto failures = options.failures ? options.failures : std::make_shared<FailureSignal>();
  // The stack owns the node from here: closing the stack stops it.
  auto overlay = packetstack::Stack::New(std::move(node), address, packetstack::StackKind::Overlay,
                                         FailureSink{failures, "Yggdrasil"});
  if (!overlay) return fail(overlay.error());

  auto s = std::make_shared<Session>(Private{});
  s->ctx_ = Context::make();
  s->overlay_ = std::move(*overlay);
  s->failures_ = std::move(failures);
  s->node_ = nodeView;
  s->address_ = addressText;
  s->options_ = std::move(options);
  // Parsed once here: every tunnel dials it as it is.
  s->proxy_ = Endpoint{boost::asio::ip::address_v6(settings.host), static_cast<std::uint16_t>(settings.raw.Port)};
  s->tor_ = settings.raw.Port == 2080;
  // The session owns the HTTP client, so a shared pointer in the client's dial function would form
  // a cycle and the destructor would never run.
  std::weak_ptr<Session> weak = s;
  protocol::HttpClientOptions httpOptions;
  httpOptions.requestTimeout = s->options_.requestLimit;
  s->http_ = protocol::HttpClient::make(
      [weak](ContextPtr ctx, Destination to) -> asio::awaitable<Result<StreamPtr>> {
        auto self = weak.lock();
        if (!self) co_return fail(cancelledError());
        co_return co_await self->dial(std::move(ctx), std::move(to));
      },
      httpOptions);
  if (!settings.raw.Certificates.empty()) {
    // Certificates were given but none was accepted: the session is refused instead of going on
    // without them.
    if (s->http_->SetRootCertificates(settings.raw.Certificates) == 0) {
      s->Close();
      return fail(std::string(kNoCertificateGiven));
    }
  }
  return s;
}

Session::~Session() { Close(); }

asio::awaitable<Result<StreamPtr>> Session::dial(ContextPtr ctx, Destination to) {
  {
    // The lock ends with this block, before the co_await below, because a mutex must not stay held
    // while the coroutine is suspended.
    std::lock_guard lock(mu_);
    ++counters_.dialAttempts;
  }
  EndpointDialFunc proxyDial = options_.proxyDial;
  if (!proxyDial) {
    // The lambda holds its own reference to the stack, so the stack object outlives a dial still
    // in progress.
    proxyDial = [overlay = overlay_](ContextPtr c, Endpoint e) { return overlay->Dial(std::move(c), e); };
  }
  auto tunnel = co_await protocol::Connect(std::move(ctx), proxyDial, proxy_, to);
  if (!tunnel) {
    note(fmt::format("CONNECT {}: {}", to.text(), tunnel.error().message()));
    co_return tunnel;
  }
  {
    std::lock_guard lock(mu_);
    ++counters_.dialSuccess;
  }
  co_return tunnel;
}

void Session::note(std::string text) {
  // Once the context is cancelled, events are dropped, so the failures that closing itself causes
  // do not push out earlier ones.
  if (ctx_->done()) return;
  std::lock_guard lock(mu_);
  events_.push_back(std::move(text));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

Counters Session::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

std::vector<std::string> Session::events() const {
  std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

Status Session::AttachDevice(std::unique_ptr<PacketDevice> device) {
  static constexpr const char* kRefused = "сеанс остановлен или VPN уже подключён";
  // Attachments run one after the other. mu_ itself is not held while the
  // adapter stack is made: that waits for the network thread, which takes
  // mu_ for every dial, counter and event.
  std::lock_guard attaching(attachMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || tun_) {
      device->Close();
      return fail(kRefused);
    }
  }
  auto stack = packetstack::Stack::New(std::move(device), {}, packetstack::StackKind::Adapter,
                                       FailureSink{failures_, "TUN"});
  if (!stack) return fail(stack.error());  // New closed the device
  std::weak_ptr<Session> weak = weak_from_this();
  (*stack)->Forward(
      [weak](StreamPtr conn, Endpoint destination) {
        if (auto self = weak.lock()) {
          self->relay(std::move(conn), destination);
        } else {
          conn->Close();
        }
      },
      [weak](std::vector<std::uint8_t> query) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto self = weak.lock();
        if (!self) co_return fail(cancelledError());
        co_return co_await self->dns(std::move(query));
      },
      [weak](std::string text) {
        if (auto self = weak.lock()) self->note(std::move(text));
      });
  {
    // Close does not take attachMu_, so it may have run while the stack was being made. Only
    // closed_ needs a second look: tun_ is set nowhere else, and attachMu_ keeps other attachments
    // out.
    std::lock_guard lock(mu_);
    if (!closed_) {
      tun_ = std::move(*stack);
      return {};
    }
  }
  // Closed meanwhile: the stack (and with it the device) goes too.
  (*stack)->Close();
  return fail(kRefused);
}

std::string Session::Diagnostics() const {
  std::string text;
  std::shared_ptr<packetstack::Stack> tun;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the stack alive if Close runs meanwhile, and lets its Diagnostics
    // be called after mu_ is released.
    tun = tun_;
    text = fmt::format("CONNECT attempts={} ok={}; bytes up={} down={}\n", counters_.dialAttempts,
                       counters_.dialSuccess, counters_.uploaded, counters_.downloaded);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i > 0) text += '\n';
      text += events_[i];
    }
  }
  if (tun) text += "\nTUN: " + tun->Diagnostics();
  text += "\nYggdrasil: " + overlay_->Diagnostics();
  const auto pcbs = packetstack::countPcbs();
  text += fmt::format("\nFlows: relays={} of {}; lwIP pcbs tcp active={} listen={} time-wait={} udp={}",
                      slots_.load(), kSlots, pcbs.tcpActive, pcbs.tcpListen, pcbs.tcpTimeWait, pcbs.udp);
  const auto go = node_->Runtime();
  text += fmt::format("\nGo: heap={} KiB goroutines={} threads={}", go.heapBytes / 1024, go.goroutines, go.threads);
  return text;
}

void Session::Close() {
  std::shared_ptr<packetstack::Stack> tun;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Cancelled before the connections are closed, so the errors their relays then report are
    // dropped by note.
    if (ctx_) ctx_->cancel();
    // Taken out under mu_ but closed after its release, since work on the network thread needs mu_
    // too.
    tun = std::move(tun_);
    // They stay in the set; each relay removes its own as it unwinds.
    for (Stream* conn : conns_) conn->Close();
  }
  if (tun) tun->Close();
  if (http_) http_->CloseIdleConnections();
  if (overlay_) overlay_->Close();
}


bool Session::track(Stream* conn) {
  // The check and the insertion share one lock with Close: either Close finds the connection in
  // the set, or this call finds closed_ set and closes it. The set holds plain pointers, so after
  // a true result the caller must untrack before the stream is destroyed.
  std::lock_guard lock(mu_);
  if (closed_) {
    conn->Close();
    return false;
  }
  conns_.insert(conn);
  return true;
}

void Session::untrack(Stream* conn) {
  conn->Close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

bool Session::takeSlot() {
  int now = slots_.load();
  while (now < kSlots) {
    // A failed exchange loads the current count into now, so the limit is checked again before
    // each try. If two callers compete for the last slot, the loser reads kSlots and gets false;
    // adding first and checking later could overshoot. Each true result needs one giveSlot.
    if (slots_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

}  // namespace vardel::engine
