// Host glue for lwIP (clock, random, hooks).
#pragma once

struct netif;

namespace vardel::packetstack {
// Marks a netif as taking packets for every destination address.
void setPromiscuous(netif* nif, bool on);
}  // namespace vardel::packetstack
