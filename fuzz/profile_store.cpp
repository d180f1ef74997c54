// The profile store's JSON: any text is a store or an error, and a store
// that is read back from its own encoding is the same store.
#include <cstdint>
#include <string_view>

#include "profile/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::profile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeStore(text);
  (void)readStore(text);
  if (!decoded) return 0;
  auto encoded = encodeStore(*decoded);
  if (!encoded) return 0;
  auto again = decodeStore(*encoded);
  if (!again) __builtin_trap();  // our own encoding must read back
  auto twice = encodeStore(*again);
  if (!twice || *twice != *encoded) __builtin_trap();
  return 0;
}
