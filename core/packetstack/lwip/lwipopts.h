// lwIP options for Vardel: one raw-API core (NO_SYS) driven by the network
// thread, two netifs (adapter and overlay), large windows, no IPv6 host
// machinery (the netifs are point-to-point packet devices).
#pragma once

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0
#define LWIP_SINGLE_NETIF 0

// Memory comes from the C heap: the number of flows is bounded by the
// engine (128 relays), not by static pools.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_ICMP6 1

#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

// TCP: 1 MiB windows with scaling; the MSS follows each netif's MTU
// (1400 on the adapter, 32000 on the overlay: see kOverlayMtu).
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_MSS 65475
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN 8192
#define TCP_SNDLOWAT (TCP_SND_BUF / 4)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 128
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define LWIP_TCP_KEEPALIVE 1
// lwIP counts retransmission timeouts in ticks of twice this interval, and
// its smallest timeout is about three ticks: with the default 250 ms one
// lost segment on the overlay stalled a sender for 1.5 s. 25 ms ticks give
// a floor near 150 ms (Linux: 200 ms); delayed ACKs go out within 25 ms.
#define TCP_TMR_INTERVAL 25
// A dial's first SYN often leaves before the overlay node can deliver it
// (path lookup, then the encrypted session's handshake, which after a
// restart with the same key can take a second or two to settle), and lwIP
// resends a SYN only every 3 s. For the first 3 s it goes out every 250 ms
// (our patch to tcp.c); then lwIP's own resends follow at 6, 9, 12, 15 and
// 18 s, and the dial gives up at 18 s as before.
#define TCP_SYN_FAST_RTO 250
#define TCP_SYN_FAST_TIME 3000
#define TCP_SYNMAXRTX 5
#define LWIP_CALLBACK_API 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OVERSIZE TCP_MSS

// Hooks: promiscuous input and routing that follows the input netif.
#define LWIP_HOOK_FILENAME "vardel_lwip_hooks.h"
#define LWIP_HOOK_IP4_ACCEPT_ANY(inp) vardel_lwip_accept_any(inp)
#define LWIP_HOOK_IP6_ACCEPT_ANY(inp) vardel_lwip_accept_any(inp)
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) vardel_lwip_route_input()
#define LWIP_HOOK_IP6_ROUTE(src, dest) vardel_lwip_route_input()

#define LWIP_RAND() vardel_lwip_rand()
#define LWIP_NOASSERT 1
