// DNS over TCP framing as the relay serves it: the input is everything an
// application sends on port 53 before it half-closes. Each query is
// answered with itself, except those whose fourth byte is 0xff, which
// fail. What comes back must be whole frames, each one a query sent.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/dns_tcp.h"
#include "tests/support/memory_stream.h"

using namespace vardel;

namespace {

asio::awaitable<void> exchange(asio::io_context& io, std::string_view sent) {
  auto [app, relay] = testing::MemoryStream::pair(io);
  co_await asio::async_write(*app, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
  app->CloseWrite();
  co_await protocol::ServeDnsOverTcp(
      *relay, [](std::vector<std::uint8_t> q) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        if (q.size() > 3 && q[3] == 0xff) co_return fail("refused");
        co_return q;
      });
  relay->Close();

  std::string back;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await app->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    back.append(buf, n);
    if (ec) break;
  }
  // Whole frames, and together a prefix of what was sent: the answers are
  // the queries, in order, with their frames.
  std::size_t at = 0;
  while (at < back.size()) {
    if (back.size() - at < 2) __builtin_trap();
    const std::size_t len = static_cast<unsigned char>(back[at]) << 8 | static_cast<unsigned char>(back[at + 1]);
    if (len < 12 || back.size() - at - 2 < len) __builtin_trap();
    at += 2 + len;
  }
  if (!sent.starts_with(back)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, exchange(io, std::string_view(reinterpret_cast<const char*>(data), size)),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                 });
  io.run();
  if (!done) __builtin_trap();
  return 0;
}
