// The probe answer's parser, on its own so that it builds without the
// session (the fuzz target links it alone).
#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "core/base/ascii.h"
#include "core/engine/probe.h"

namespace vardel::engine {

Result<ProbeAnswer> acceptProbeAnswer(const protocol::HttpResponse& r) {
  if (r.status != 200) return fail(errorf("probe HTTP %d", r.status));
  error_code ec;
  boost::json::stream_parser parser;
  parser.write_some(r.body.data(), r.body.size(), ec);
  // An incomplete value sets no error, so done() has to tell: a body cut off right after {"IP":
  // ends here, and truncated picks the message.
  if (!ec && !parser.done()) return fail(r.truncated ? "probe answer too large" : "invalid probe answer");
  if (ec) return fail("invalid probe answer");
  const auto doc = parser.release();
  if (!doc.is_object()) return fail("invalid probe answer");
  ProbeAnswer a;
  for (const auto& m : doc.get_object()) {
    if (m.value().is_null()) continue;
    const std::string_view key(m.key().data(), m.key().size());
    if (equalFoldAscii(key, "ip")) {
      if (!m.value().is_string()) return fail("invalid probe answer");
      // Names that differ only in case are separate members, so with both "IP" and "ip" the later
      // one wins.
      a.ip = m.value().get_string().c_str();
    } else if (equalFoldAscii(key, "istor")) {
      if (!m.value().is_bool()) return fail("invalid probe answer");
      a.isTor = m.value().get_bool();
    }
  }
  // A missing or null IP leaves a.ip empty, which make_address rejects, so it needs no check of
  // its own; a missing IsTor stays false.
  boost::asio::ip::make_address(a.ip, ec);
  if (ec) return fail(errorf("probe answer: invalid IP %s", a.ip));
  return a;
}

}  // namespace vardel::engine
