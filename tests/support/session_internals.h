// What tests look at inside a session: its HTTPS client (the probe's and
// DNS's), its context, whether it runs in Tor mode, how many relays run and
// its overlay node and stack.
#pragma once

#include <memory>

#include "core/engine/session.h"
#include "overlay/node.h"

namespace vardel::engine {

struct SessionInternals {
  static const std::shared_ptr<protocol::HttpClient>& http(const Session& s) { return s.http_; }
  static const ContextPtr& context(const Session& s) { return s.ctx_; }
  static bool tor(const Session& s) { return s.tor_; }
  static int relays(const Session& s) { return s.slots_.load(); }
  // The product's node, started by client::startSession.
  static overlay::Node& node(const Session& s) { return dynamic_cast<overlay::Node&>(*s.node_); }
  static const packetstack::Stack& overlay(const Session& s) { return *s.overlay_; }
};

}  // namespace vardel::engine
