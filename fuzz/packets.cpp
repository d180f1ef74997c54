// Packets injected into the adapter stack's lwIP set-up, with no device:
// one promiscuous netif, a TCP listener for every address and port with
// the 128-handshake backlog, and UDP port 53 answered from the asked
// address, all driven from this thread, checksums unchecked. The input is a sequence of packets,
// each with a two-byte big-endian length before it; the rest of the input
// is the last packet. What the stack sends back is walked and dropped.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/packetstack/lwip_glue.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace {

struct netif adapter {};
std::uint64_t sentBytes = 0;

err_t output(struct netif*, struct pbuf* p) {
  std::uint8_t buf[2048];
  const u16_t n = pbuf_copy_partial(p, buf, sizeof buf, 0);
  for (u16_t i = 0; i < n; ++i) sentBytes += buf[i];
  return ERR_OK;
}
err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) { return output(nif, p); }
err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) { return output(nif, p); }

err_t netifInit(struct netif* nif) {
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->mtu = 1400;
  nif->flags = NETIF_FLAG_LINK_UP;
  nif->name[0] = 'v';
  nif->name[1] = 'a';
  return ERR_OK;
}

err_t onRecv(void*, tcp_pcb* pcb, struct pbuf* p, err_t) {
  if (p == nullptr) {
    tcp_close(pcb);
    return ERR_OK;
  }
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  tcp_write(pcb, "answer", 6, TCP_WRITE_FLAG_COPY);
  tcp_output(pcb);
  return ERR_OK;
}

err_t onAccept(void*, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_recv(pcb, onRecv);
  return ERR_OK;
}

void onDatagram(void*, udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  const ip_addr_t dest = *ip_current_dest_addr();
  struct pbuf* answer = pbuf_alloc(PBUF_TRANSPORT, p->tot_len, PBUF_RAM);
  if (answer != nullptr) {
    pbuf_copy(answer, p);
    udp_sendto_if_src(pcb, answer, addr, port, &adapter, &dest);
    pbuf_free(answer);
  }
  pbuf_free(p);
}

void setUp() {
  lwip_init();
  netif_add_noaddr(&adapter, nullptr, netifInit, ip_input);
  // Checksums are made but not checked: mutated packets reach the
  // protocols instead of ending at the first checksum.
  NETIF_SET_CHECKSUM_CTRL(&adapter, NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP | NETIF_CHECKSUM_GEN_TCP |
                                        NETIF_CHECKSUM_GEN_ICMP | NETIF_CHECKSUM_GEN_ICMP6);
  vardel::packetstack::setPromiscuous(&adapter, true);
  netif_set_up(&adapter);
  netif_set_link_up(&adapter);

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  tcp_bind_netif(pcb, &adapter);
  tcp_pcb* listener = tcp_listen_with_backlog(pcb, 128);
  tcp_accept(listener, onAccept);

  udp_pcb* udp = udp_new_ip_type(IPADDR_TYPE_ANY);
  udp_bind_netif(udp, &adapter);
  udp_bind(udp, IP_ANY_TYPE, 53);
  udp_recv(udp, onDatagram, nullptr);
}

// Connections and fragments waiting for reassembly do not outlive one
// input, so that inputs stay independent and memory bounded: the
// reassembly timers run until every one has expired.
void forgetState() {
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    while (*list != nullptr) tcp_abort(*list);
  }
  for (int second = 0; second < 2 * (IP_REASS_MAXAGE + IPV6_REASS_MAXAGE); ++second) {
    ip_reass_tmr();
    ip6_reass_tmr();
  }
}

void inject(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 0xFFFF) return;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size), PBUF_RAM);
  if (p == nullptr) return;
  std::memcpy(p->payload, data, size);
  if (adapter.input(p, &adapter) != ERR_OK) pbuf_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setUp(), true);
  (void)ready;
  while (size >= 2) {
    const std::size_t n = static_cast<std::size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (n > size) break;
    inject(data, n);
    data += n;
    size -= n;
  }
  inject(data, size);
  sys_check_timeouts();
  forgetState();
  return 0;
}
