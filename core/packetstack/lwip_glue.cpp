// What lwIP needs from its host: a millisecond clock, random numbers for
// sequence numbers and ports, and the hooks declared in
// vardel_lwip_hooks.h.
#include <chrono>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

#include "core/packetstack/lwip_glue.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/sys.h"
}

namespace vardel::packetstack {
namespace {
// Only the network thread touches lwIP, so plain state is enough.
netif* promiscuousNetifs[kMaxAdapterStacks] = {};
}  // namespace

bool setPromiscuous(netif* nif, bool on) {
  for (auto& slot : promiscuousNetifs) {
    if (on && slot == nullptr) {
      slot = nif;
      return true;
    }
    if (!on && slot == nif) slot = nullptr;
  }
  return !on;
}
}  // namespace vardel::packetstack

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t vardel_lwip_rand(void) {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    static thread_local std::mt19937 fallback{std::random_device{}()};
    v = fallback();
  }
  return v;
}

int vardel_lwip_accept_any(struct netif* inp) {
  // The unspecified address is nobody's: nothing may answer from it.
  if (ip_addr_isany(ip_current_dest_addr())) return 0;
  for (auto* slot : vardel::packetstack::promiscuousNetifs) {
    if (slot != nullptr && slot == inp) return 1;
  }
  return 0;
}

struct netif* vardel_lwip_route_input(void) { return ip_current_input_netif(); }
}
