// DNS over HTTPS (the POST form): one DNS query message in, the resolver's
// answer message out, through an HTTPS client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/protocol/https_client.h"

namespace vardel::protocol {

// Sends `query` (12 to 65535 bytes, ID included, unchanged) to `resolver`
// and returns the answer byte for byte: status 200, 12 to 65535 bytes, the
// same ID as the query.
// At most this many bytes of an answer's body are read: one more than a
// DNS message may hold, so an oversized answer shows.
inline constexpr std::size_t kDoHReadLimit = 65536;

// The DNS message in `response`, checked against the query it answers.
Result<std::vector<std::uint8_t>> dohAnswer(const HttpResponse& response, std::span<const std::uint8_t> query);

asio::awaitable<Result<std::vector<std::uint8_t>>> DNS(ContextPtr ctx, std::shared_ptr<HttpClient> client,
                                                      std::vector<std::uint8_t> query, std::string resolver);

}  // namespace vardel::protocol
