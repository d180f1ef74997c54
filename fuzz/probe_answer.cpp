// The probe service's answer body: an address, or a refusal with a message.
#include <cstdint>
#include <string>

#include "core/engine/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::protocol::HttpResponse response;
  response.status = 200;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  auto answer = vardel::engine::acceptProbeAnswer(response);
  if (!answer && answer.error().message().empty()) __builtin_trap();
  return 0;
}
