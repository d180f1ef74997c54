// The probe service's answer: status 200 and a JSON object whose "IP" is
// an address and whose optional "IsTor" is a boolean (names in any case).
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/protocol/https_client.h"

namespace vardel::engine {

struct ProbeAnswer {
  std::string ip;
  bool isTor = false;
};

Result<ProbeAnswer> parseProbeAnswer(const protocol::HttpResponse& r);

}  // namespace vardel::engine
