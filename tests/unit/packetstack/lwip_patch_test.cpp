// The lwIP build with our patch: a promiscuous netif with no address takes a
// SYN for any destination, a port-0 listener bound to it answers on every
// port, and the answer comes from the original destination.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/packetstack/lwip_glue.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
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
