// Starts an overlay node with no peers and prints its overlay address: from
// the 64-digit hexadecimal seed given as the argument, or a fresh one.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/rand.h>

#include "overlay/node.h"

int main(int argc, char** argv) {
  std::array<std::uint8_t, 32> seed{};
  if (argc > 1) {
    const std::string hex = argv[1];
    if (hex.size() != 64) {
      std::fprintf(stderr, "seed must be 64 hexadecimal digits\n");
      return 2;
    }
    for (std::size_t i = 0; i < 32; ++i) {
      unsigned v = 0;
      if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) {
        std::fprintf(stderr, "seed must be 64 hexadecimal digits\n");
        return 2;
      }
      seed[i] = static_cast<std::uint8_t>(v);
    }
  } else if (RAND_bytes(seed.data(), seed.size()) != 1) {
    std::fprintf(stderr, "no random source\n");
    return 1;
  }
  auto node = vardel::overlay::Node::Start(seed, {});
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*node)->Address().c_str());
  return 0;
}
