#include "core/packetstack/stack.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fmt/format.h>

#include "core/base/cleanup.h"
#include "core/base/network_thread.h"
#include "core/packetstack/lwip_endpoint.h"
#include "core/packetstack/lwip_glue.h"
#include "core/packetstack/tcp_conn.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace vardel::packetstack {

namespace {

// lwIP's timers run from the network thread's io_context.
void scheduleTimeouts(std::shared_ptr<asio::steady_timer> timer) {
  u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE || sleep > 250) sleep = 250;
  timer->expires_after(std::chrono::milliseconds(sleep));
  timer->async_wait([timer](error_code ec) {
    if (ec) return;
    sys_check_timeouts();
    scheduleTimeouts(timer);
  });
}

void ensureLwip() {
  static const int key = 0;
  initOnNetworkThread(&key, [] {
    lwip_init();
    scheduleTimeouts(std::make_shared<asio::steady_timer>(networkContext()));
  });
}

// lwIP takes no round-trip sample from the handshake: until its first data
// is acknowledged a dial keeps the initial 3 s retransmission timeout. Over
// the overlay the first packets after a start can be lost while the node's
// encrypted session with the proxy settles, and a lost CONNECT then waited
// 3 s. As in Linux, the handshake's round trip (from the last SYN sent)
// starts the estimate, with lwIP's usual floor of three ticks. Without a
// sample (lwIP's clock still at its first tick) the timeout starts at 1 s,
// as RFC 6298 has it.
void startRetransmitTimer(tcp_pcb* pcb) {
  constexpr s16_t kFloorTicks = 3;
  if (pcb->rttest == 0) {
    pcb->sa = 0;
    pcb->sv = 1000 / TCP_SLOW_INTERVAL;
    pcb->rto = pcb->sv;
    return;
  }
  const auto rtt = static_cast<s16_t>(tcp_ticks - pcb->rttest);
  pcb->sa = static_cast<s16_t>(rtt << 3);
  pcb->sv = std::max(static_cast<s16_t>(rtt << 1), kFloorTicks);
  pcb->rto = static_cast<s16_t>(rtt + pcb->sv);
  pcb->rttest = 0;
}

// A packet is read straight into the memory lwIP then owns: one allocation
// holds the pbuf and the packet, shrunk to the packet's size after the read
// (realloc keeps the bytes, so no copy of ours follows the device's).
constexpr std::size_t kPbufHead = LWIP_MEM_ALIGN_SIZE(sizeof(struct pbuf_custom));

std::uint8_t* newReadBlock() { return static_cast<std::uint8_t*>(std::malloc(kPbufHead + Stack::kReadBuffer)); }

// lwIP reads an IP header's first word before it checks the length: a
// runt packet keeps room for a whole header.
constexpr std::size_t kMinPacketRoom = 64;

struct pbuf* adoptReadBlock(std::uint8_t* block, std::size_t n) {
  auto* shrunk = static_cast<std::uint8_t*>(std::realloc(block, kPbufHead + std::max(n, kMinPacketRoom)));
  if (shrunk == nullptr) shrunk = block;  // a failed shrink leaves the block as it was
  auto* custom = new (shrunk) pbuf_custom{};
  custom->custom_free_function = [](struct pbuf* p) { std::free(p); };  // the pbuf opens the block
  // PBUF_REF: lwIP must not take header room in front of the payload, where
  // the pbuf itself lies.
  return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(n), PBUF_REF, custom, shrunk + kPbufHead,
                             static_cast<u16_t>(n));
}

}  // namespace

PcbCounts countPcbs() {
  ensureLwip();
  return runOnNetwork([] {
    auto count = [](auto* list) {
      int n = 0;
      for (; list != nullptr; list = list->next) ++n;
      return n;
    };
    return PcbCounts{.tcpActive = count(tcp_active_pcbs),
                     .tcpListen = count(tcp_listen_pcbs.listen_pcbs),
                     .tcpTimeWait = count(tcp_tw_pcbs),
                     .udp = count(udp_pcbs)};
  });
}

Stack::Stack(Private, std::unique_ptr<PacketDevice> rw) : ctx_(Context::make()), rw_(std::move(rw)) {}

Stack::~Stack() { Close(); }

Result<std::shared_ptr<Stack>> Stack::New(std::unique_ptr<PacketDevice> rw, std::span<const std::uint8_t> address,
                                          StackKind kind, FailureSink failures) {
  ensureLwip();
  auto stack = std::make_shared<Stack>(Private{}, std::move(rw));
  if (!failures.signal) failures.signal = std::make_shared<FailureSignal>();
  stack->failures_ = std::move(failures);
  if (auto ok = runOnNetwork([&] { return stack->setUp(address, kind == StackKind::Adapter); }); !ok) {
    stack->Close();
    return fail(ok.error());
  }
  stack->reader_ = std::thread([s = stack.get()] { s->readPackets(); });
  stack->writerDone_ = stack->writerExit_.get_future();
  stack->writer_ = std::thread([s = stack.get()] { s->writePackets(); });
  return stack;
}

err_t Stack::netifInit(struct netif* nif) {
  auto* s = static_cast<Stack*>(nif->state);
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->mtu = s->adapterMode_ ? 1400 : kOverlayMtu;
  nif->flags = NETIF_FLAG_LINK_UP;
  nif->name[0] = 'v';
  nif->name[1] = s->adapterMode_ ? 'a' : 'o';
  // Packets come from this machine's kernel or from the node, which
  // authenticates each one: checking their checksums again only costs
  // time. Ours are still made, since the far ends check them.
  NETIF_SET_CHECKSUM_CTRL(nif, NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP | NETIF_CHECKSUM_GEN_TCP |
                                   NETIF_CHECKSUM_GEN_ICMP | NETIF_CHECKSUM_GEN_ICMP6);
  return ERR_OK;
}

Status Stack::setUp(std::span<const std::uint8_t> address, bool adapterMode) {
  adapterMode_ = adapterMode;
  if (netif_add_noaddr(&netif_, this, netifInit, ip_input) == nullptr) {
    return fail(errorf("CreateNIC: %s", "no free interface"));
  }
  netifAdded_ = true;
  if (address.size() == 4 || address.size() == 16) {
    // A 4-byte address is used in its IPv4-mapped IPv6 form; it is also
    // the netif's IPv4 address so that IPv4 dials have a source.
    std::uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.size() == 4) {
      std::memcpy(v6 + 12, address.data(), 4);
      ip4_addr_t a4;
      IP4_ADDR(&a4, address[0], address[1], address[2], address[3]);
      netif_set_ipaddr(&netif_, &a4);
    } else {
      std::memcpy(v6, address.data(), 16);
    }
    std::uint32_t w[4];
    std::memcpy(w, v6, 16);
    ip6_addr_t a6;
    IP6_ADDR(&a6, w[0], w[1], w[2], w[3]);
    ip6_addr_clear_zone(&a6);
    // Slot 0 directly: netif_add_ip6_address keeps it for a link-local
    // address, which these point-to-point netifs do not have.
    netif_ip6_addr_set(&netif_, 0, &a6);
    netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
    if (!ip6_addr_isvalid(netif_ip6_addr_state(&netif_, 0))) {
      return fail(errorf("AddProtocolAddress: %s", "address not usable"));
    }
  }
  if (adapterMode && !setPromiscuous(&netif_, true)) {
    return fail(errorf("CreateNIC: more than %d adapter stacks", kMaxAdapterStacks));
  }
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  return {};
}

err_t Stack::output(struct netif* nif, struct pbuf* p) {
  auto* s = static_cast<Stack*>(nif->state);
  // The writer reads lwIP's buffer in place: no copy of the packet.
  pbuf_ref(p);
  if (s->queue_.push(p)) return ERR_OK;
  pbuf_free(p);
  return ERR_MEM;  // a full queue drops the packet; TCP retransmits it
}

err_t Stack::output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) { return output(nif, p); }
err_t Stack::output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) { return output(nif, p); }

void Stack::readPackets() {
  std::weak_ptr<Stack> weak = weak_from_this();
  // Reads go where the packet will stay; without memory for that, into a
  // buffer of the reader's own, and the packet is dropped (TCP resends it).
  std::vector<std::uint8_t> spare;
  std::uint8_t* block = nullptr;
  Cleanup freeBlock;
  freeBlock.add([&] { std::free(block); });
  for (;;) {
    if (block == nullptr) block = newReadBlock();
    if (block == nullptr && spare.empty()) spare.resize(kReadBuffer);
    const std::span<std::uint8_t> buf = block != nullptr ? std::span(block + kPbufHead, kReadBuffer) : std::span(spare);
    auto n = rw_->Read(buf);
    if (!n) {
      // A device that cannot be read is gone: nothing would arrive any
      // more, so this ends the stack for its owner too. The owner's hook
      // may drop the stack: the report, on a copy of the sink, is the last
      // thing done with it.
      rememberError("read", n.error());
      if (!ctx_->done()) FailureSink(failures_).report(errorf("read: %w", n.error()));
      return;
    }
    if (*n == 0) continue;
    received_.fetch_add(1, std::memory_order_relaxed);
    const int version = buf[0] >> 4;
    if (version != 4 && version != 6) continue;
    if (block == nullptr) continue;
    struct pbuf* p = adoptReadBlock(std::exchange(block, nullptr), *n);
    // One hand-over to the network thread per batch, not per packet: the
    // drain posted by the first packet takes whatever queued up meanwhile.
    bool first;
    {
      std::lock_guard lock(inboundMu_);
      first = inbound_.empty();
      inbound_.push_back(p);
    }
    if (first) {
      asio::post(networkContext(), [weak] {
        if (auto s = weak.lock()) s->drainInbound();
      });
    }
  }
}

void Stack::drainInbound() {
  std::vector<struct pbuf*> batch;
  {
    std::lock_guard lock(inboundMu_);
    batch.swap(inbound_);
  }
  for (struct pbuf* p : batch) inject(p);
}

void Stack::inject(struct pbuf* p) {
  if (stopped_ || netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

void Stack::writePackets() {
  std::vector<struct pbuf*> batch;
  std::vector<PacketDevice::Piece> pieces;
  while (queue_.popAll(batch)) {
    for (struct pbuf* p : batch) {
      pieces.clear();
      for (struct pbuf* q = p; q != nullptr; q = q->next) {
        if (q->len > 0) pieces.emplace_back(static_cast<const std::uint8_t*>(q->payload), q->len);
        if (q->len == q->tot_len) break;  // the packet's last piece
      }
      // A packet the device refuses is lost like one on a wire: TCP resends
      // it, and the packets after it still go out.
      auto n = rw_->WriteGather(pieces);
      if (!n || *n < p->tot_len) {
        if (!ctx_->done()) writeErrors_.fetch_add(1, std::memory_order_relaxed);
        rememberError("write", n ? Error("short write") : n.error());
      } else {
        sent_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    giveBack(batch);
  }
  writerExit_.set_value();
}

// Written packets go back to the network thread, which alone may free
// lwIP's buffers: one hand-over per batch.
void Stack::giveBack(std::vector<struct pbuf*>& batch) {
  if (batch.empty()) return;
  bool first;
  {
    std::lock_guard lock(writtenMu_);
    first = written_.empty();
    written_.insert(written_.end(), batch.begin(), batch.end());
  }
  batch.clear();
  if (first) {
    asio::post(networkContext(), [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->freeWritten();
    });
  }
}

void Stack::freeWritten() {
  std::vector<struct pbuf*> done;
  {
    std::lock_guard lock(writtenMu_);
    done.swap(written_);
  }
  for (struct pbuf* p : done) pbuf_free(p);
}

void Stack::rememberError(const char* operation, const Error& err) {
  if (ctx_->done()) return;  // errors caused by closing never show
  std::lock_guard lock(errorsMu_);
  lastError_ = fmt::format("{}: {}", operation, err.message());
}

std::string Stack::Diagnostics() const {
  std::lock_guard lock(errorsMu_);
  return fmt::format("packets in={} out={}; error={}; write errors={}", received(), sent(), lastError_,
                     writeErrors());
}

void Stack::Close() {
  std::call_once(once_, [this] {
    ctx_->cancel();
    // The connections' resets still go out through the device, so that
    // their far ends learn at once that they are gone; a device that does
    // not take them within kFlushLimit is closed all the same.
    runOnNetwork([this] { closeOnNetworkThread(); });
    queue_.finish();
    const auto self = std::this_thread::get_id();
    if (writerDone_.valid() && writer_.get_id() != self) writerDone_.wait_for(kFlushLimit);
    std::vector<struct pbuf*> unwritten = queue_.close();
    rw_->Close();
    // The last reference may drop on one of the stack's own threads (an
    // owner's end hook runs on the reader): that thread is left to finish
    // on its own, touching nothing of the stack any more.
    for (std::thread* t : {&reader_, &writer_}) {
      if (!t->joinable()) continue;
      if (t->get_id() != self) {
        t->join();
      } else {
        t->detach();
      }
    }
    // A packet the reader handed over after the drain above is freed here,
    // with those the writer did not write or has not given back yet.
    runOnNetwork([&] {
      drainInbound();
      freeWritten();
      for (struct pbuf* p : unwritten) pbuf_free(p);
    });
  });
}

void Stack::closeOnNetworkThread() {
  stopped_ = true;
  stopFlows();
  drainInbound();  // frees what the reader handed over last
  if (udp_ != nullptr) {
    udp_remove(udp_);
    udp_ = nullptr;
  }
  if (listener_ != nullptr) {
    tcp_arg(listener_, nullptr);
    tcp_close(listener_);
    listener_ = nullptr;
  }
  if (!netifAdded_) return;
  // Abort every connection on this netif; their pending reads and writes
  // fail. tcp_abort changes the list, so walk it again after each one.
  const u8_t index = netif_get_index(&netif_);
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (bool again = true; again;) {
      again = false;
      for (tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
        if (pcb->netif_idx == index) {
          tcp_abort(pcb);
          again = true;
          break;
        }
      }
    }
  }
  setPromiscuous(&netif_, false);
  netif_remove(&netif_);
  netifAdded_ = false;
}

asio::awaitable<Result<StreamPtr>> Stack::Dial(ContextPtr ctx, Endpoint to) {
  if (auto err = ctx->err()) co_return fail(*err);
  if (stopped_) co_return fail(Error("stack closed"));

  const ip_addr_t dest = toLwip(to.address);
  tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&dest));
  if (pcb == nullptr) co_return fail(Error("out of memory"));
  tcp_bind_netif(pcb, &netif_);

  // The connect completes through lwIP's callbacks or the context.
  struct Attempt {
    std::optional<asio::any_completion_handler<void(Result<StreamPtr>)>> done;
    tcp_pcb* pcb;
    CancelRegistration onCancel;
    void finish(Result<StreamPtr> r) {
      if (!done) return;
      asio::any_completion_handler<void(Result<StreamPtr>)> h(std::move(*done));
      done.reset();
      onCancel.reset();
      asio::post(networkContext(), [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    }
  };
  auto attempt = std::make_shared<Attempt>();
  attempt->pcb = pcb;

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<StreamPtr>)>(
      [&](auto handler) {
        attempt->done.emplace(std::move(handler));
        auto* raw = new std::shared_ptr<Attempt>(attempt);
        tcp_arg(pcb, raw);
        tcp_err(pcb, [](void* arg, err_t err) {
          auto* a = static_cast<std::shared_ptr<Attempt>*>(arg);
          (*a)->pcb = nullptr;
          (*a)->finish(fail(Error(err == ERR_RST ? "connection refused" : "connection aborted")));
          delete a;
        });
        const err_t started = tcp_connect(pcb, &dest, to.port, [](void* arg, tcp_pcb* tpcb, err_t) -> err_t {
          auto* a = static_cast<std::shared_ptr<Attempt>*>(arg);
          auto attemptPtr = *a;
          delete a;
          attemptPtr->pcb = nullptr;
          // Smaller segments on the way out than the MTU allows: the node
          // drops whatever exceeds its 128 KiB queue per peer, and with
          // 64 KiB segments one drop left too few segments behind it for
          // three duplicate ACKs, so every loss waited for the timeout.
          tpcb->mss = std::min<u16_t>(tpcb->mss, kOverlaySendMss);
          startRetransmitTimer(tpcb);
          auto state = TcpState::attach(tpcb);
          attemptPtr->finish(StreamPtr(new TcpConn(std::move(state))));
          return ERR_OK;
        });
        if (started != ERR_OK) {
          tcp_arg(pcb, nullptr);
          tcp_err(pcb, nullptr);
          delete raw;
          tcp_abort(pcb);
          attempt->finish(fail(Error(lwip_strerr(started))));
          return;
        }
        attempt->onCancel = ctx->onCancel([weak = std::weak_ptr<Attempt>(attempt)](const Error& why) {
          asio::post(networkContext(), [weak, why] {
            auto a = weak.lock();
            if (!a || !a->done || a->pcb == nullptr) return;
            tcp_pcb* p = a->pcb;
            auto* arg = static_cast<std::shared_ptr<Attempt>*>(p->callback_arg);
            tcp_arg(p, nullptr);
            tcp_err(p, nullptr);
            delete arg;
            a->pcb = nullptr;
            tcp_abort(p);
            a->finish(fail(why));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace vardel::packetstack
