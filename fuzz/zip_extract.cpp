// The zip reader and Extract over any bytes. Extract is given the input's
// own SHA-256, so that it goes past the digest check into the archive.
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/archive.h"
#include "driver/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::driver;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  if (auto zip = ZipReader::open(archive)) {
    for (const auto& entry : zip->entries()) {
      auto content = zip->read(entry, 1 << 16);
      if (content && content->size() > (1 << 16)) __builtin_trap();  // the limit holds
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  (void)Extract(archive, hex);
  return 0;
}
