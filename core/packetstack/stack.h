// A user-space TCP/IP stack (lwIP) on a packet device: one netif whose
// packets come from the device and go back to it, a reader and a writer
// thread that move them, counters and the last loop error, the loops' end,
// an outbound TCP dial to an endpoint, and flow interception (Forward).
//
// All stacks share the one lwIP core on the network thread; each is one
// netif of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
}

#include "core/base/context.h"
#include "core/base/endpoint.h"
#include "core/base/error.h"
#include "core/base/failure_signal.h"
#include "core/base/packet_device.h"
#include "core/base/stream.h"
#include "core/packetstack/packet_queue.h"

struct tcp_pcb;
struct udp_pcb;

namespace vardel::packetstack {

class TcpState;
class UdpFlow;

// Owns the connection from the call on and must close it. `destination`:
// the address and port the connection was opened to.
using StreamHandler = std::function<void(StreamPtr conn, Endpoint destination)>;
// One datagram in, one answer out (or an error: the query goes unanswered).
using DatagramHandler =
    std::function<asio::awaitable<Result<std::vector<std::uint8_t>>>(std::vector<std::uint8_t> datagram)>;

// The text of an event: a flow's task ended by an exception (the flow
// ended with it). Called on the network thread.
using FaultHandler = std::function<void(std::string text)>;

// The lwIP core's protocol control blocks, all stacks together.
struct PcbCounts {
  int tcpActive = 0, tcpListen = 0, tcpTimeWait = 0, udp = 0;
};
// Counted on the network thread; call from any thread.
PcbCounts countPcbs();

// Overlay: MTU 65535 and only the stack's own address is answered.
// Adapter: MTU 1400, no address, every destination accepted, any source
// sent; at most kMaxAdapterStacks at a time.
enum class StackKind { Overlay, Adapter };

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static constexpr std::size_t kQueueCapacity = 512;
  static constexpr std::size_t kReadBuffer = 65535;
  static constexpr int kForwardBacklog = 128;
  // The largest TCP segment a dial sends (bytes of payload); it receives
  // segments as large as the MTU.
  static constexpr std::uint16_t kOverlaySendMss = 16384;
  // The overlay netif's MTU, and so the MSS its connections ask of the
  // proxy's side. Every Yggdrasil node on the way keeps at most 128 KiB
  // (65535 * 2) queued per peer and drops the oldest beyond that. With the
  // node's full 64 KiB packets one packet fits, and 16 downloads at once
  // ended in chains of timeouts (4-28 MB/s). Four of these packets fit,
  // with room for the node's headers on a long path: the same downloads
  // ran at 27-51 MB/s in most rounds, single downloads no slower
  // (16 KiB was slower).
  static constexpr std::uint16_t kOverlayMtu = 32000;
  // How long Close lets the device take the last packets (the resets of
  // the connections it ends) before closing it.
  static constexpr std::chrono::milliseconds kFlushLimit{1000};

  // Takes the device (closed on failure too). `address`: none, 4 or 16
  // bytes. The stack's end goes to `failures`, or to a signal of its own
  // when that has none.
  static Result<std::shared_ptr<Stack>> New(std::unique_ptr<PacketDevice> rw,
                                            std::span<const std::uint8_t> address, StackKind kind,
                                            FailureSink failures = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // A TCP connection to `to`, bounded by ctx. Runs on the network thread.
  asio::awaitable<Result<StreamPtr>> Dial(ContextPtr ctx, Endpoint to);

  // Every TCP connection and every UDP flow to port 53 that no endpoint
  // claims goes to the handlers. Call once.
  void Forward(StreamHandler streams, DatagramHandler datagrams, FaultHandler faults = {});

  // "packets in=%d out=%d; error=%s; write errors=%d"
  std::string Diagnostics() const;
  // The end of the stack before Close: the device failed a read, so nothing
  // arrives any more ("read: ..." after the sink's name). A failed or short
  // write loses that one packet only (TCP resends it) and is counted, not
  // reported here.
  FailureSignal& failures() { return *failures_.signal; }
  // Idempotent, from any thread; never fails.
  void Close();

  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  std::uint64_t writeErrors() const { return writeErrors_.load(std::memory_order_relaxed); }

 private:
  struct Private {};

 public:
  Stack(Private, std::unique_ptr<PacketDevice> rw);

 private:
  friend class UdpFlow;
  // Client address and port, and the address it sent to.
  using FlowKey = std::tuple<boost::asio::ip::address, std::uint16_t, boost::asio::ip::address>;

  Status setUp(std::span<const std::uint8_t> address, bool adapterMode);  // network thread
  void readPackets();
  void writePackets();
  void giveBack(std::vector<struct pbuf*>& batch);
  void freeWritten();  // network thread
  void rememberError(const char* operation, const Error& err);
  void inject(struct pbuf* p);
  void drainInbound();
  void closeOnNetworkThread();
  void stopFlows();
  static err_t output(struct netif* nif, struct pbuf* p);
  static err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*);
  static err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*);
  static err_t netifInit(struct netif* nif);
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err);
  static void onDatagram(void* arg, udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port);

  ContextPtr ctx_;
  std::once_flag once_;
  std::unique_ptr<PacketDevice> rw_;
  PacketQueue queue_{kQueueCapacity};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> writeErrors_{0};
  FailureSink failures_;  // set once, before the loops start
  mutable std::mutex errorsMu_;
  std::string lastError_;  // errorsMu_
  std::thread reader_, writer_;
  std::promise<void> writerExit_;  // set by the writer as it ends
  std::future<void> writerDone_;
  std::mutex inboundMu_;
  std::vector<struct pbuf*> inbound_;  // inboundMu_: read, not yet injected
  std::mutex writtenMu_;
  std::vector<struct pbuf*> written_;  // writtenMu_: written, not yet freed

  // Network thread only.
  struct netif netif_ {};
  bool netifAdded_ = false;
  bool adapterMode_ = false;
  bool stopped_ = false;
  tcp_pcb* listener_ = nullptr;
  udp_pcb* udp_ = nullptr;
  StreamHandler streamHandler_;
  DatagramHandler datagramHandler_;
  FaultHandler faultHandler_;
  std::map<FlowKey, std::shared_ptr<UdpFlow>> flows_;
};

}  // namespace vardel::packetstack
