// DNS over HTTPS for the relay, and the proxy probe.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <optional>

#include "core/base/cancel_watch.h"
#include "core/base/network_thread.h"
#include "core/engine/probe.h"
#include "core/engine/session.h"
#include "core/protocol/doh.h"
#include "core/protocol/https_client.h"

namespace vardel::engine {

namespace {
// After a failed attempt, the next one waits this long.
constexpr auto kProbePause = std::chrono::seconds(1);
// While no attempt has an answer, another one starts this often, up to
// kProbeAttempts at once. A tunnel dialled before the exit has found its way
// back to the new node can stay stuck for seconds after the way is there,
// while a fresh dial then makes its tunnel within a round trip. The first
// answer wins; the others are cancelled.
constexpr auto kProbeHedge = std::chrono::seconds(1);
constexpr int kProbeAttempts = 4;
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
    // The probe and its attempts, all on the network thread; the attempts
    // may end after the probe has.
    struct Race {
      explicit Race(asio::io_context& io) : wake(io) {}
      std::optional<Status> outcome;  // the first answer's verdict
      Error last{"no answer"};
      int running = 0;
      Clock::time_point next = Clock::now();  // the next attempt's start
      asio::steady_timer wake;
    };
    auto race = std::make_shared<Race>(networkContext());
    auto attempts = Context::child(ctx);  // cancelled once the probe ends
    auto attempt = [](std::shared_ptr<Session> self, std::shared_ptr<Race> race, ContextPtr attempts,
                      protocol::HttpRequest request) -> asio::awaitable<void> {
      auto response = co_await self->http_->Do(attempts, request);
      --race->running;
      Result<ProbeAnswer> answer = response ? acceptProbeAnswer(*response) : fail(response.error());
      if (race->outcome) co_return;
      if (answer) {
        race->outcome = self->tor_ && !answer->isTor ? fail("порт 2080 отвечает без Tor; проверьте VPS") : Status{};
      } else {
        race->last = answer.error();
        race->next = std::min(race->next, Clock::now() + kProbePause);
      }
      race->wake.cancel();
    };
    CancelWatch watch(ctx, networkContext().get_executor(), [race] { race->wake.cancel(); });
    while (!race->outcome) {
      if (auto why = ctx->err()) {
        attempts->cancel();
        co_return fail(errorf("прокси недоступен: %v (%w)", race->last, *why));
      }
      if (race->running < kProbeAttempts && Clock::now() >= race->next) {
        ++race->running;
        race->next = Clock::now() + kProbeHedge;
        asio::co_spawn(networkContext(), attempt(self, race, attempts, request), asio::detached);
        continue;
      }
      race->wake.expires_at(race->running < kProbeAttempts ? race->next : Clock::time_point::max());
      error_code ignored;
      co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    attempts->cancel();  // the other attempts' tunnels close
    co_return std::move(*race->outcome);
  }(shared_from_this(), ctx));
}

}  // namespace vardel::engine
