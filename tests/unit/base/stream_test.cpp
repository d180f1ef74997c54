// Asio's composed operations work over the type-erased Stream.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/memory_stream.h"

namespace vardel {
namespace {

TEST(Stream, ComposedReadWriteAndHalfClose) {
  asio::io_context io;
  auto [a, b] = testing::MemoryStream::pair(io);
  Stream& client = *a;
  Stream& server = *b;
  std::string received, answer;
  bool done = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The client sends its request and half-closes; the server reads to
        // the end, then answers on the still-open other direction.
        co_await asio::async_write(client, asio::buffer(std::string(100000, 'x')), asio::use_awaitable);
        EXPECT_TRUE(client.CloseWrite());
        std::string buf(1 << 20, '\0');
        auto [ec, n] = co_await asio::async_read(server, asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
        received.assign(buf.data(), n);
        co_await asio::async_write(server, asio::buffer(std::string("ok")), asio::use_awaitable);
        server.Close();
        char reply[16];
        auto [ec2, m] = co_await asio::async_read(client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec2, asio::error::eof);
        answer.assign(reply, m);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(received.size(), 100000u);
  EXPECT_EQ(answer, "ok");
}

}  // namespace
}  // namespace vardel
