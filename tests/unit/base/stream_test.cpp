// Asio's composed operations work over the type-erased Stream.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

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

// A reader that takes small pieces behind a writer of large ones gets every
// byte once and in order, however far it falls behind.
TEST(Stream, SlowReaderGetsEveryByteInOrder) {
  asio::io_context io;
  auto [a, b] = testing::MemoryStream::pair(io);
  Stream& writer = *a;
  Stream& reader = *b;
  std::string sent(300000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < sent.size(); at += 4096) {
          const auto piece = std::string_view(sent).substr(at, 4096);
          co_await asio::async_write(writer, asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
        }
        writer.CloseWrite();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[1000];
        for (;;) {
          auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          received.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace vardel
