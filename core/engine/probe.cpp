// DNS over HTTPS for the relay, and the proxy probe.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

asio::awaitable<Result<std::vector<std::uint8_t>>> Session::dns(std::vector<std::uint8_t> query) {
  auto answer = co_await protocol::DNS(ctx_, http_, std::move(query), options_.resolver);
  if (!answer) note("DNS: " + answer.error().message());
  co_return answer;
}

Status Session::Probe() {
  auto ctx = Context::withTimeout(ctx_, options_.probeLimit);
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
