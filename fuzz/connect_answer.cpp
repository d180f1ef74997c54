// The proxy's answer to CONNECT, and the bytes that come with it: the
// input is everything the proxy sends before it closes. A tunnel, when
// given, must read exactly what followed the head, in order.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/connect.h"
#include "fuzz/network_settled.h"
#include "tests/support/memory_stream.h"

using namespace vardel;

namespace {

asio::awaitable<void> exchange(asio::io_context& io, std::string_view answer) {
  auto [client, proxy] = testing::MemoryStream::pair(io);
  co_await asio::async_write(*proxy, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  proxy->CloseWrite();

  auto once = std::make_shared<StreamPtr>(std::move(client));
  EndpointDialFunc dial = [once](ContextPtr, Endpoint) -> asio::awaitable<Result<StreamPtr>> {
    if (!*once) co_return fail("dialled twice");
    co_return std::move(*once);
  };
  auto tunnel = co_await protocol::Connect(Context::make(), dial, Endpoint{asio::ip::make_address("200::1"), 1080},
                                          Destination("www.example", 443));
  if (!tunnel) co_return;

  std::string after;
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await (*tunnel)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    after.append(buf, n);
    if (ec) break;
  }
  if (after.size() > answer.size() || !answer.ends_with(after)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  bool done = false;
  asio::co_spawn(io, exchange(io, answer), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  if (!done) __builtin_trap();  // the exchange must end once the proxy closed
  fuzzing::waitForNetworkThread();
  return 0;
}
