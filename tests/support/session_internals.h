// What tests look at inside a session: its HTTPS client (the probe's and
// DNS's), its context, whether it runs in Tor mode and how many relays run.
#pragma once

#include <memory>

#include "core/engine/session.h"

namespace vardel::engine {

struct SessionInternals {
  static const std::shared_ptr<protocol::HttpClient>& http(const Session& s) { return s.http_; }
  static const ContextPtr& context(const Session& s) { return s.ctx_; }
  static bool tor(const Session& s) { return s.tor_; }
  static int relays(const Session& s) { return s.slots_.load(); }
};

}  // namespace vardel::engine
