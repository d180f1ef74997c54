// Host glue for lwIP (clock, random, hooks).
#pragma once

struct netif;

namespace vardel::packetstack {
inline constexpr int kMaxAdapterStacks = 4;

// Marks a netif as taking packets for every destination address, or no
// longer. False when kMaxAdapterStacks netifs are marked already.
bool setPromiscuous(netif* nif, bool on);
}  // namespace vardel::packetstack
