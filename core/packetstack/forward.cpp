// Flow interception: every TCP connection and every UDP flow to port 53 that
// reaches the stack's netif, whatever its destination, is accepted here.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <fmt/format.h>

#include "core/base/network_thread.h"
#include "core/packetstack/lwip_endpoint.h"
#include "core/packetstack/stack.h"
#include "core/packetstack/tcp_conn.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

namespace vardel::packetstack {

namespace {
constexpr auto kFlowIdle = std::chrono::seconds(30);
constexpr u16_t kDnsPort = 53;
}  // namespace

// One UDP flow (client address and port to one requested destination):
// its queries are answered one at a time, in arrival order.
class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(Stack& stack, Stack::FlowKey key, const ip_addr_t& client, u16_t clientPort, const ip_addr_t& dest)
      : stack_(stack), key_(std::move(key)), client_(client), clientPort_(clientPort), dest_(dest),
        timer_(networkContext()) {}

  void deliver(std::vector<std::uint8_t> datagram) {
    pending_.push_back(std::move(datagram));
    timer_.cancel();
  }

  void start() {
    spawnGuarded(networkContext(), run(shared_from_this()), [self = shared_from_this()](const Error& e) {
      if (self->stopped_) return;  // the stack is closing: nobody to tell
      self->forget();
      if (self->stack_.faultHandler_) {
        self->stack_.faultHandler_(fmt::format("UDP {} to {}: exception: {}",
                                               fromLwip(self->client_, self->clientPort_).text(),
                                               fromLwip(self->dest_, kDnsPort).text(), e.message()));
      }
    });
  }

  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<UdpFlow> self) { co_await self->loop(); }

  asio::awaitable<void> loop() {
    for (;;) {
      // Wait up to kFlowIdle for the next datagram.
      if (pending_.empty()) {
        timer_.expires_after(kFlowIdle);
        error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_) co_return;
        if (pending_.empty()) break;  // idle: the flow ends
      }
      auto datagram = std::move(pending_.front());
      pending_.pop_front();
      auto answer = co_await stack_.datagramHandler_(std::move(datagram));
      if (stopped_) co_return;
      if (!answer) continue;  // this query goes unanswered; the flow stays
      if (!send(*answer)) break;
    }
    forget();
  }

  // A later datagram starts a new flow.
  void forget() {
    auto it = stack_.flows_.find(key_);
    if (it != stack_.flows_.end() && it->second.get() == this) stack_.flows_.erase(it);
  }

  bool send(const std::vector<std::uint8_t>& answer) {
    if (stack_.udp_ == nullptr || answer.size() > 0xFFFF - 8) return false;
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(answer.size()), PBUF_RAM);
    if (p == nullptr) return false;
    std::memcpy(p->payload, answer.data(), answer.size());
    // The answer comes from the address and port the client asked.
    const err_t err = udp_sendto_if_src(stack_.udp_, p, &client_, clientPort_, &stack_.netif_, &dest_);
    pbuf_free(p);
    return err == ERR_OK;
  }

  Stack& stack_;
  Stack::FlowKey key_;
  ip_addr_t client_;
  u16_t clientPort_;
  ip_addr_t dest_;
  asio::steady_timer timer_;
  std::deque<std::vector<std::uint8_t>> pending_;
  bool stopped_ = false;
};

void Stack::Forward(StreamHandler streams, DatagramHandler datagrams, FaultHandler faults) {
  runOnNetwork([&] {
    if (stopped_ || listener_ != nullptr) return;
    streamHandler_ = std::move(streams);
    datagramHandler_ = std::move(datagrams);
    faultHandler_ = std::move(faults);

    // TCP: a port-0 listener bound to the netif takes every address and
    // port; at most 128 handshakes may be in flight, and a further SYN
    // takes the place of the oldest of them (our lwIP patch), so a flood of
    // unanswered SYNs cannot lock out the local system's connections.
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    tcp_bind_netif(pcb, &netif_);
    listener_ = tcp_listen_with_backlog(pcb, kForwardBacklog);
    tcp_arg(listener_, this);
    tcp_accept(listener_, onAccept);

    // UDP: port 53 of every address; other ports are declined.
    udp_ = udp_new_ip_type(IPADDR_TYPE_ANY);
    udp_bind_netif(udp_, &netif_);
    udp_bind(udp_, IP_ANY_TYPE, kDnsPort);
    udp_recv(udp_, onDatagram, this);
  });
}

void Stack::stopFlows() {
  for (auto& [key, flow] : flows_) flow->stop();
  flows_.clear();
}

err_t Stack::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* s = static_cast<Stack*>(arg);
  if (err != ERR_OK || pcb == nullptr || s == nullptr || s->stopped_) return ERR_VAL;
  // The address and port the client asked for: the listener takes them all.
  const Endpoint destination = fromLwip(pcb->local_ip, pcb->local_port);
  auto state = TcpState::attach(pcb);
  // The handler runs in a task of its own, not inside lwIP's input.
  asio::post(networkContext(), [weak = s->weak_from_this(), state = std::move(state), destination]() mutable {
    auto stack = weak.lock();
    if (!stack || stack->stopped_ || !state->isOpen()) {
      state->close();
      return;
    }
    stack->streamHandler_(StreamPtr(new TcpConn(std::move(state))), destination);
  });
  return ERR_OK;
}

void Stack::onDatagram(void* arg, udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<Stack*>(arg);
  const ip_addr_t dest = *ip_current_dest_addr();
  std::vector<std::uint8_t> datagram(p->tot_len);
  pbuf_copy_partial(p, datagram.data(), p->tot_len, 0);
  pbuf_free(p);
  if (s->stopped_) return;

  FlowKey key{fromLwip(*addr), port, fromLwip(dest)};
  auto it = s->flows_.find(key);
  if (it == s->flows_.end()) {
    auto flow = std::make_shared<UdpFlow>(*s, key, *addr, port, dest);
    it = s->flows_.emplace(std::move(key), flow).first;
    flow->deliver(std::move(datagram));
    flow->start();
    return;
  }
  it->second->deliver(std::move(datagram));
}

}  // namespace vardel::packetstack
