// Hooks that lwIP calls (see lwipopts.h). Implemented by the packet stack.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct netif;

// Nonzero when the netif accepts packets for any destination address.
int vardel_lwip_accept_any(struct netif *inp);
// The netif the packet being handled came in on, or NULL outside input, so
// that resets and MSS choices answer on the same netif.
struct netif *vardel_lwip_route_input(void);

#ifdef __cplusplus
}
#endif
