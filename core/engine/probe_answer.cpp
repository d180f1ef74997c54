#include "core/engine/probe_answer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "core/base/ascii.h"

namespace vardel::engine {

Result<ProbeAnswer> parseProbeAnswer(const protocol::HttpResponse& r) {
  if (r.status != 200) return fail(errorf("probe HTTP %d", r.status));
  if (r.truncated) return fail("probe answer too large");
  error_code ec;
  const auto doc = boost::json::parse(r.body, ec);
  if (ec || !doc.is_object()) return fail("invalid probe answer");
  ProbeAnswer a;
  for (const auto& m : doc.get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    if (equalFoldAscii(key, "ip")) {
      if (!m.value().is_string()) return fail("invalid probe answer");
      a.ip = m.value().get_string().c_str();
    } else if (equalFoldAscii(key, "istor")) {
      if (!m.value().is_bool()) return fail("invalid probe answer");
      a.isTor = m.value().get_bool();
    }
  }
  boost::asio::ip::make_address(a.ip, ec);
  if (ec) return fail(errorf("probe answer: invalid IP %s", a.ip));
  return a;
}

}  // namespace vardel::engine
