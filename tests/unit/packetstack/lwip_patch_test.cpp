// The lwIP build with our patch: a promiscuous netif with no address takes a
// SYN for any destination, a port-0 listener bound to it answers on every
// port, and the answer comes from the original destination. As a sender it
// counts an ACK that reports data above a hole (SACK) as a duplicate even
// when the window moved, and in fast recovery it resends the next hole as
// soon as a partial ACK shows it. A listener whose backlog is full of
// half-open handshakes drops the oldest of them for a new SYN.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <vector>

#include "core/packetstack/lwip_glue.h"
#include "tests/support/packets.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

namespace {

std::vector<std::vector<std::uint8_t>> sent;

err_t capture(struct netif*, struct pbuf* p) {
  std::vector<std::uint8_t> bytes(p->tot_len);
  pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
  sent.push_back(std::move(bytes));
  return ERR_OK;
}
err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return capture(n, p); }
err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return capture(n, p); }

err_t initNetif(struct netif* n) {
  n->output = output4;
  n->output_ip6 = output6;
  n->mtu = 1400;
  n->flags = NETIF_FLAG_LINK_UP;
  NETIF_SET_CHECKSUM_CTRL(n, NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_TCP | NETIF_CHECKSUM_GEN_UDP |
                                 NETIF_CHECKSUM_GEN_ICMP | NETIF_CHECKSUM_GEN_ICMP6);
  return ERR_OK;
}

void putTcpSyn(std::uint8_t* t, std::uint16_t sport, std::uint16_t dport) {
  t[0] = sport >> 8, t[1] = sport & 0xff, t[2] = dport >> 8, t[3] = dport & 0xff;
  t[4] = 0, t[5] = 0, t[6] = 0x10, t[7] = 0;  // seq
  t[12] = 5 << 4, t[13] = 0x02;               // header length, SYN
  t[14] = 0xff, t[15] = 0xff;                 // window
}

std::vector<std::uint8_t> syn4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint16_t sport,
                               std::uint16_t dport) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45, p[3] = 40, p[8] = 64, p[9] = 6;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  putTcpSyn(&p[20], sport, dport);
  return p;
}

std::vector<std::uint8_t> syn6(std::array<std::uint8_t, 16> src, std::array<std::uint8_t, 16> dst,
                               std::uint16_t sport, std::uint16_t dport) {
  std::vector<std::uint8_t> p(60, 0);
  p[0] = 0x60, p[5] = 20, p[6] = 6, p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  putTcpSyn(&p[40], sport, dport);
  return p;
}

// An IPv4 TCP segment from 198.51.100.7:40000 to 192.0.2.10:443, with
// optional TCP options (a multiple of 4 bytes).
std::vector<std::uint8_t> segment4(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
                                   const std::vector<std::uint8_t>& options = {}) {
  auto p = syn4({198, 51, 100, 7}, {192, 0, 2, 10}, 40000, 443);
  p.insert(p.end(), options.begin(), options.end());
  p[3] = static_cast<std::uint8_t>(p.size());
  std::uint8_t* t = &p[20];
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = static_cast<std::uint8_t>((5 + options.size() / 4) << 4), t[13] = flags;
  t[14] = window >> 8, t[15] = window & 0xff;
  return p;
}

// NOP, NOP, then one SACK block [left, right).
std::vector<std::uint8_t> sackBlock(std::uint32_t left, std::uint32_t right) {
  std::vector<std::uint8_t> o{1, 1, 5, 10};
  for (std::uint32_t v : {left, right}) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  }
  return o;
}

std::uint32_t seqOf(const std::vector<std::uint8_t>& ip4) {
  return std::uint32_t(ip4[24]) << 24 | ip4[25] << 16 | ip4[26] << 8 | ip4[27];
}
std::size_t payloadOf(const std::vector<std::uint8_t>& ip4) { return ip4.size() - 20 - (ip4[32] >> 4) * 4; }

class LwipPatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lwip_init(); }
  void SetUp() override {
    sent.clear();
    ASSERT_NE(netif_add_noaddr(&nif_, nullptr, initNetif, ip_input), nullptr);
    netif_set_up(&nif_);
    listener_ = tcp_new_ip_type(IPADDR_TYPE_ANY);
    tcp_bind_netif(listener_, &nif_);
    listener_ = tcp_listen_with_backlog(listener_, 128);
    ASSERT_NE(listener_, nullptr);
  }
  void TearDown() override {
    tcp_close(listener_);
    vardel::packetstack::setPromiscuous(&nif_, false);
    netif_remove(&nif_);
  }
  void inject(const std::vector<std::uint8_t>& bytes) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM);
    pbuf_take(p, bytes.data(), static_cast<u16_t>(bytes.size()));
    ASSERT_EQ(nif_.input(p, &nif_), ERR_OK);
  }
  struct netif nif_ {};
  struct tcp_pcb* listener_ = nullptr;
};

// A connection accepted on the promiscuous listener that has sent four
// segments (its first window), none of them acknowledged.
class LwipRecovery : public LwipPatch {
 protected:
  static constexpr std::uint8_t kAck = 0x10;
  static constexpr std::uint32_t kPeerSeq = 0x1001;
  void SetUp() override {
    LwipPatch::SetUp();
    vardel::packetstack::setPromiscuous(&nif_, true);
    tcp_arg(listener_, &accepted_);
    tcp_accept(listener_, [](void* arg, tcp_pcb* pcb, err_t) -> err_t {
      *static_cast<tcp_pcb**>(arg) = pcb;
      return ERR_OK;
    });
    inject(syn4({198, 51, 100, 7}, {192, 0, 2, 10}, 40000, 443));
    ASSERT_EQ(sent.size(), 1u);
    first_ = seqOf(sent[0]) + 1;
    inject(segment4(kPeerSeq, first_, kAck, 0x8000));
    ASSERT_NE(accepted_, nullptr);
    mss_ = accepted_->mss;
    std::vector<char> data(4 * mss_, 'x');
    sent.clear();
    ASSERT_EQ(tcp_write(accepted_, data.data(), static_cast<u16_t>(data.size()), TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(accepted_);
    ASSERT_EQ(sent.size(), 4u);
    sent.clear();
  }
  void TearDown() override {
    if (accepted_ != nullptr) tcp_abort(accepted_);
    LwipPatch::TearDown();
  }
  // Segment i of the first window starts here.
  std::uint32_t at(int i) const { return first_ + static_cast<std::uint32_t>(i) * mss_; }
  bool resent(std::uint32_t seq) const {
    for (const auto& p : sent) {
      if (seqOf(p) == seq && payloadOf(p) > 0) return true;
    }
    return false;
  }
  tcp_pcb* accepted_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint16_t mss_ = 0;
};

TEST_F(LwipRecovery, DuplicateAcksThatMoveTheWindowCountOnlyWithSack) {
  // Segment 0 lost; 1, 2 and 3 arrived while the receiver grew its window.
  inject(segment4(kPeerSeq, at(0), kAck, 0x9000));
  inject(segment4(kPeerSeq, at(0), kAck, 0xa000));
  inject(segment4(kPeerSeq, at(0), kAck, 0xb000));
  EXPECT_FALSE(resent(at(0))) << "window updates without SACK are not duplicates";

  inject(segment4(kPeerSeq, at(0), kAck, 0xc000, sackBlock(at(1), at(2))));
  inject(segment4(kPeerSeq, at(0), kAck, 0xd000, sackBlock(at(1), at(3))));
  inject(segment4(kPeerSeq, at(0), kAck, 0xe000, sackBlock(at(1), at(4))));
  EXPECT_TRUE(resent(at(0))) << "three ACKs reporting data above the hole: fast retransmit";
}

TEST_F(LwipRecovery, PartialAckResendsTheNextHoleAtOnce) {
  // Segments 0 and 1 lost; 2 and 3 arrived.
  inject(segment4(kPeerSeq, at(0), kAck, 0x8000));
  inject(segment4(kPeerSeq, at(0), kAck, 0x8000));
  inject(segment4(kPeerSeq, at(0), kAck, 0x8000));
  ASSERT_TRUE(resent(at(0)));
  sent.clear();
  // The resent segment 0 arrives: the ACK stops at the next hole.
  inject(segment4(kPeerSeq, at(1), kAck, 0x8000, sackBlock(at(2), at(4))));
  EXPECT_TRUE(resent(at(1)));
}

// A promiscuous listener with a backlog of 128, fed handshakes from
// 198.51.100.0/24 to 192.0.2.10:443, one source port each.
class LwipBacklog : public LwipPatch {
 protected:
  static constexpr int kBacklog = 128;
  void SetUp() override {
    LwipPatch::SetUp();
    vardel::packetstack::setPromiscuous(&nif_, true);
    tcp_arg(listener_, this);
    tcp_accept(listener_, [](void* arg, tcp_pcb* pcb, err_t err) -> err_t {
      auto* self = static_cast<LwipBacklog*>(arg);
      if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
      if (self->delayAccepts_) tcp_backlog_delayed(pcb);
      self->accepted_.push_back(pcb->remote_port);
      return ERR_OK;
    });
  }
  void TearDown() override {
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    LwipPatch::TearDown();
  }
  static vardel::testing::Segment from(std::uint16_t sport, std::uint8_t flags, std::uint32_t ack = 0) {
    vardel::testing::Segment s;
    s.src = boost::asio::ip::make_address("198.51.100.9");
    s.dst = boost::asio::ip::make_address("192.0.2.10");
    s.sport = sport, s.dport = 443, s.seq = kSeq, s.ack = ack, s.flags = flags;
    return s;
  }
  // Sends a SYN; the SYN-ACK's sequence number, if one came back.
  std::optional<std::uint32_t> syn(std::uint16_t sport) {
    sent.clear();
    inject(vardel::testing::build(from(sport, vardel::testing::tcpflag::SYN)));
    std::optional<std::uint32_t> synAck;
    for (const auto& p : sent) {
      const auto s = vardel::testing::parse(p);
      if (s && s->dport == sport && (s->flags & 0x12) == 0x12) synAck = s->seq;
    }
    peak_ = std::max(peak_, halfOpen());
    return synAck;
  }
  void ack(std::uint16_t sport, std::uint32_t synAckSeq) {
    sent.clear();
    inject(vardel::testing::build(from(sport, vardel::testing::tcpflag::ACK, synAckSeq + 1)));
  }
  bool resetTo(std::uint16_t sport) const {
    return std::ranges::any_of(sent, [&](const auto& p) {
      const auto s = vardel::testing::parse(p);
      return s && s->dport == sport && (s->flags & vardel::testing::tcpflag::RST) != 0;
    });
  }
  int halfOpen() const {
    int n = 0;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      n += pcb->state == SYN_RCVD && pcb->listener == reinterpret_cast<tcp_pcb_listen*>(listener_);
    }
    return n;
  }
  static constexpr std::uint32_t kSeq = 0x5000;
  bool delayAccepts_ = false;
  std::vector<std::uint16_t> accepted_;
  int peak_ = 0;
};

TEST_F(LwipBacklog, FullBacklogGivesWayToTheNewestHandshake) {
  for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(syn(static_cast<std::uint16_t>(10000 + i))) << i;
  ASSERT_EQ(halfOpen(), kBacklog);

  const auto answered = syn(20000);
  ASSERT_TRUE(answered) << "a SYN beyond the backlog is answered";
  EXPECT_TRUE(resetTo(10000)) << "the oldest half-open is reset";
  EXPECT_EQ(halfOpen(), kBacklog);
  ack(20000, *answered);
  EXPECT_EQ(accepted_, std::vector<std::uint16_t>{20000});
  EXPECT_EQ(halfOpen(), kBacklog - 1);

  // The reset one's late ACK finds no connection.
  ack(10000, 0);
  EXPECT_TRUE(resetTo(10000));
  EXPECT_EQ(accepted_.size(), 1u);
}

TEST_F(LwipBacklog, HandshakesCompleteThroughAFlood) {
  // A flood of SYNs never answered, with a real handshake every 100 SYNs:
  // each completes, and the half-open never exceed the backlog.
  std::vector<std::uint16_t> real;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(syn(static_cast<std::uint16_t>(10000 + i))) << i;
    if (i % 100 == 99) {
      const auto port = static_cast<std::uint16_t>(30000 + i);
      const auto answered = syn(port);
      ASSERT_TRUE(answered) << i;
      ack(port, *answered);
      real.push_back(port);
    }
  }
  EXPECT_EQ(accepted_, real);
  EXPECT_EQ(peak_, kBacklog);
}

TEST_F(LwipBacklog, ConnectionsHeldByTheApplicationAreNotDropped) {
  // A backlog full of completed connections whose accept the application
  // delayed holds no half-open to drop: the new SYN goes unanswered.
  delayAccepts_ = true;
  for (int i = 0; i < kBacklog; ++i) {
    const auto port = static_cast<std::uint16_t>(10000 + i);
    const auto answered = syn(port);
    ASSERT_TRUE(answered) << i;
    ack(port, *answered);
  }
  ASSERT_EQ(accepted_.size(), static_cast<std::size_t>(kBacklog));
  EXPECT_FALSE(syn(20000));
  EXPECT_TRUE(sent.empty());
}

TEST_F(LwipPatch, NonPromiscuousNetifDropsForeignDestinations) {
  inject(syn4({198, 51, 100, 7}, {192, 0, 2, 10}, 40000, 443));
  EXPECT_TRUE(sent.empty());
}

TEST_F(LwipPatch, PromiscuousListenerAnswersAnyAddressAndPortFromThere) {
  vardel::packetstack::setPromiscuous(&nif_, true);
  inject(syn4({198, 51, 100, 7}, {192, 0, 2, 10}, 40000, 443));
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  ASSERT_GE(r.size(), 40u);
  EXPECT_EQ(r[0] >> 4, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 12, r.begin() + 16), (std::vector<std::uint8_t>{192, 0, 2, 10}));
  EXPECT_EQ(r[20] << 8 | r[21], 443);     // source port = requested port
  EXPECT_EQ(r[22] << 8 | r[23], 40000);
  EXPECT_EQ(r[33] & 0x12, 0x12);          // SYN-ACK

  sent.clear();
  std::array<std::uint8_t, 16> src{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  std::array<std::uint8_t, 16> dst{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  inject(syn6(src, dst, 50000, 8443));
  ASSERT_EQ(sent.size(), 1u);
  const auto& r6 = sent[0];
  ASSERT_GE(r6.size(), 60u);
  EXPECT_EQ(std::vector<std::uint8_t>(r6.begin() + 8, r6.begin() + 24), std::vector<std::uint8_t>(dst.begin(), dst.end()));
  EXPECT_EQ(r6[40] << 8 | r6[41], 8443);
  EXPECT_EQ(r6[53] & 0x12, 0x12);
}

}  // namespace
