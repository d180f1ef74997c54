// The DNS-over-HTTPS answer below TLS: the input is the bytes the resolver
// sends back (status line, fields, body, in any shape) before it closes,
// read as the HTTPS client reads them and checked as the DoH query checks
// them. The same parsing as doh_answer, without a handshake per input.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/protocol/doh.h"
#include "core/protocol/http_answer.h"
#include "tests/support/memory_stream.h"

using namespace vardel;

namespace {

// The client's end as Beast takes a stream (it cannot take a final class).
class Reader {
 public:
  using executor_type = Stream::executor_type;
  explicit Reader(Stream& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_.async_read_some(b, std::forward<Token>(t));
  }

 private:
  Stream& s_;
};

asio::awaitable<void> read(asio::io_context& io, std::string_view sent) {
  auto [client, resolver] = testing::MemoryStream::pair(io);
  co_await asio::async_write(*resolver, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
  resolver->CloseWrite();
  // The answer to a POST, then whatever follows as the answer to a HEAD on
  // the same connection.
  Reader reader(*client);
  for (const bool head : {false, true}) {
    boost::beast::flat_buffer buffer;
    auto got = co_await protocol::readAnswer(reader, buffer, head, protocol::kDoHReadLimit);
    const auto& r = got.response;
    if (r.body.size() > protocol::kDoHReadLimit) __builtin_trap();
    if (got.done && got.ec) __builtin_trap();
    if (head && !r.body.empty()) __builtin_trap();
    if (!got.headerDone) continue;
    const std::vector<std::uint8_t> query{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    auto answer = protocol::dohAnswer(r, query);
    if (answer && (answer->size() < 12 || answer->size() > 65535 || (*answer)[0] != 0x12 || (*answer)[1] != 0x34)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, read(io, std::string_view(reinterpret_cast<const char*>(data), size)),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                 });
  io.run();
  if (!done) __builtin_trap();
  return 0;
}
