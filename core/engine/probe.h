// The probe service's answer: GET https://<probe host>/api/ip gives a JSON
// object with "IP" and "IsTor".
#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.h"
#include "core/protocol/https_client.h"

namespace vardel::engine {

inline constexpr std::size_t kProbeBody = 8192;  // bytes of the answer read at most

struct ProbeAnswer {
  std::string ip;
  bool isTor = false;
};

// Status 200, a JSON object at the start of the body (what follows it is
// not read), and an "IP" that is an address. Member names match in any
// case; a null member counts as absent.
Result<ProbeAnswer> acceptProbeAnswer(const protocol::HttpResponse& response);

}  // namespace vardel::engine
