// DNS over TCP on one accepted connection: each query is two bytes of
// length (big-endian) and the message; each answer goes back framed the
// same way, in order. The connection ends at its end, at a frame shorter
// than a DNS header, at the first failed answer or I/O error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/base/error.h"
#include "core/base/stream.h"

namespace vardel::protocol {

using DnsAnswerFunc =
    std::function<asio::awaitable<Result<std::vector<std::uint8_t>>>(std::vector<std::uint8_t> query)>;

asio::awaitable<void> ServeDnsOverTcp(Stream& conn, DnsAnswerFunc answer);

}  // namespace vardel::protocol
