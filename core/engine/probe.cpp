// DNS over HTTPS for the relay, and the proxy probe.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/cancel_watch.h"
#include "core/base/network_thread.h"
#include "core/engine/probe.h"
#include "core/engine/session.h"
#include "core/protocol/doh.h"
#include "core/protocol/https_client.h"

namespace vardel::engine {

namespace {
constexpr auto kProbePause = std::chrono::seconds(1);
}  // namespace

Result<ProbeAnswer> acceptProbeAnswer(const protocol::HttpResponse& r) {
  if (r.status != 200) return fail(errorf("probe HTTP %d", r.status));
  error_code ec;
  boost::json::stream_parser parser;
  parser.write_some(r.body.data(), r.body.size(), ec);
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

asio::awaitable<Result<std::vector<std::uint8_t>>> Session::dns(std::vector<std::uint8_t> query) {
  auto answer = co_await protocol::DNS(ctx_, http_, std::move(query), options_.resolver);
  if (!answer) note("DNS: " + answer.error().message());
  co_return answer;
}

Status Session::Probe() {
  auto ctx = Context::withTimeout(ctx_, kProbeLimit);
  return blockOn([](std::shared_ptr<Session> self, ContextPtr ctx) -> asio::awaitable<Status> {
    protocol::HttpRequest request;
    request.url = "https://" + self->options_.probeHost + "/api/ip";
    request.bodyLimit = kProbeBody;
    Error last("no answer");
    for (;;) {
      auto response = co_await self->http_->Do(ctx, request);
      if (response) {
        auto answer = acceptProbeAnswer(*response);
        if (answer) {
          if (self->tor_ && !answer->isTor) co_return fail("порт 2080 отвечает без Tor; проверьте VPS");
          co_return Status{};
        }
        last = answer.error();
      } else {
        last = response.error();
      }
      // One second between attempts, cut short when the limit passes.
      asio::steady_timer pause(networkContext(), kProbePause);
      CancelWatch watch(ctx, networkContext().get_executor(), [&pause] { pause.cancel(); });
      error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (auto why = ctx->err()) co_return fail(errorf("прокси недоступен: %v (%w)", last, *why));
    }
  }(shared_from_this(), ctx));
}

}  // namespace vardel::engine
