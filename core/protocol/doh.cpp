/*
 * Carries one DNS message in an HTTP POST and accepts the response body as the answer only if its
 * status, size and first two bytes fit the query.
 */
#include "core/protocol/doh.h"

namespace vardel::protocol {

namespace {
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxMessage = 65535;
}  // namespace

Result<std::vector<std::uint8_t>> dohAnswer(const HttpResponse& response, std::span<const std::uint8_t> query) {
  if (response.status != 200) return fail(errorf("DoH HTTP %d", response.status));
  const std::string& body = response.body;
  // The size tests come first so that the indexing below stays in bounds. The first two bytes are
  // the DNS message ID, which an answer repeats; the casts keep bytes from 0x80 up from comparing
  // as negative.
  if (query.size() < 2 || body.size() < kHeader || body.size() > kMaxMessage ||
      static_cast<std::uint8_t>(body[0]) != query[0] || static_cast<std::uint8_t>(body[1]) != query[1]) {
    return fail("invalid DoH response");
  }
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

asio::awaitable<Result<std::vector<std::uint8_t>>> DNS(ContextPtr ctx, std::shared_ptr<HttpClient> client,
                                                      std::vector<std::uint8_t> query, std::string resolver) {
  if (query.size() < kHeader || query.size() > kMaxMessage) co_return fail("invalid DNS message");
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(resolver);
  request.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  // Copied, not moved, because dohAnswer still needs the query's ID after the exchange.
  request.body.assign(query.begin(), query.end());
  request.bodyLimit = kDoHReadLimit;

  auto response = co_await client->Do(std::move(ctx), std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  co_return dohAnswer(*response, query);
}

}  // namespace vardel::protocol
