// The HTTP CONNECT handshake: a byte stream to a destination through a
// CONNECT proxy that a dial function reaches.
#pragma once

#include <chrono>
#include <string>

#include "core/base/context.h"
#include "core/base/dial.h"
#include "core/base/endpoint.h"
#include "core/base/stream.h"

namespace vardel::protocol {

inline constexpr std::size_t kConnectReadAhead = 4096;
inline constexpr std::chrono::seconds kConnectTimeout{25};

// Dials `proxy`, sends one CONNECT request for `destination` (its
// "host:port" text, an IPv6 host in brackets) and reads the answer's head
// through a 4096-byte read-ahead buffer, all within kConnectTimeout of the
// dial and ctx. Status 200 gives the tunnel: it reads through that buffer
// first, so bytes that came with the answer are not lost, and it has no
// deadline. Any failure after the dial closes the proxy connection. Runs on
// the executor of the dialled stream.
asio::awaitable<Result<StreamPtr>> Connect(ContextPtr ctx, EndpointDialFunc dial, Endpoint proxy,
                                           Destination destination);

}  // namespace vardel::protocol
