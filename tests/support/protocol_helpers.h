// Helpers shared by the protocol tests: dial functions for loopback
// servers, and short checks on results.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/dial.h"
#include "core/protocol/tcp_stream.h"

namespace vardel::testing {

template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "<no error>" : r.error().message();
}
template <class T>
bool failedWith(const Result<T>& r, ErrorKind kind) {
  return !r && r.error().has(kind);
}

// Dials 127.0.0.1 at the asked port whatever host was asked for, and keeps
// the addresses it was given.
struct LoopbackDialer {
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  std::size_t count() const { return addresses->size(); }
  DialFunc dial() const {
    return [addresses = addresses](ContextPtr ctx, std::string network, std::string address) {
      addresses->push_back(address);
      auto split = splitHostPort(address);
      std::string target = split ? "127.0.0.1:" + split->port : address;
      return protocol::DialTcp(std::move(ctx), std::move(network), std::move(target));
    };
  }
};

}  // namespace vardel::testing
