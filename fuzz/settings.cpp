// The session settings JSON: any text gets settings or a message.
#include <cstdint>
#include <string_view>

#include "core/engine/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vardel::engine::parseSettings(text);
  if (!r && r.error().message().empty()) __builtin_trap();  // every refusal says why
  return 0;
}
