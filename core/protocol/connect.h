// The HTTP CONNECT handshake: a byte stream to a destination through a
// CONNECT proxy that a dial function reaches.
#pragma once

#include <chrono>
#include <string>

#include "core/base/context.h"
#include "core/base/dial.h"
#include "core/base/stream.h"

namespace vardel::protocol {

inline constexpr std::size_t kConnectReadAhead = 4096;
inline constexpr std::chrono::seconds kConnectTimeout{25};

// Dials `proxy` ("tcp"), sends one CONNECT request for `destination` (host
// and port, an IPv6 host in brackets, sent exactly as given) and reads the
// answer's head through a 4096-byte read-ahead buffer. Status 200 gives the
// tunnel: it reads through that buffer first, so bytes that came with the
// answer are not lost, and it has no deadline. Any failure after the dial
// closes the proxy connection. Runs on the executor of the dialled stream.
asio::awaitable<Result<StreamPtr>> Connect(ContextPtr ctx, DialFunc dial, std::string proxy,
                                           std::string destination);

}  // namespace vardel::protocol
