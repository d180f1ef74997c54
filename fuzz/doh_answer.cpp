// The DNS-over-HTTPS answer: the input is everything the resolver sends
// back over TLS (status line, fields, body, in any shape) before it closes.
// The client under test is the session's own HTTPS client and DNS check;
// the resolver is an in-memory TLS server with the test certificate.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/doh.h"
#include "core/protocol/https_client.h"
#include "fuzz/network_settled.h"
#include "tests/support/memory_stream.h"
#include "tests/support/test_pki.h"

using namespace vardel;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

namespace {

// The server's end as asio::ssl::stream wants its next layer.
class Layer {
 public:
  using executor_type = Stream::executor_type;
  using lowest_layer_type = Layer;
  explicit Layer(Stream& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return s_.async_write_some(b, std::forward<Token>(t));
  }

 private:
  Stream& s_;
};

ssl::context& serverTls() {
  static ssl::context tls = [] {
    ssl::context c(ssl::context::tls_server);
    c.use_certificate_chain(asio::buffer(testing::testPki().server.certPem));
    c.use_private_key(asio::buffer(testing::testPki().server.keyPem), ssl::context::pem);
    return c;
  }();
  return tls;
}

asio::awaitable<void> resolver(std::shared_ptr<testing::MemoryStream> end, std::string answer) {
  {
    ssl::stream<Layer> tls(Layer(*end), serverTls());
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, use);
    if (!hec) {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> request;
      auto [rec, n] = co_await http::async_read(tls, buf, request, use);
      if (!rec) co_await asio::async_write(tls, asio::buffer(answer), use);
    }
  }
  end->Close();
}

asio::awaitable<void> ask(asio::io_context& io, std::string answer) {
  auto [clientEnd, serverEnd] = testing::MemoryStream::pair(io);
  asio::co_spawn(io, resolver(std::shared_ptr<testing::MemoryStream>(std::move(serverEnd)), std::move(answer)),
                 asio::detached);
  // One client for every input: it reads the platform's roots when made,
  // which takes longer than an exchange.
  static StreamPtr next;
  static const auto client = [] {
    DialFunc dial = [](ContextPtr, Destination) -> asio::awaitable<Result<StreamPtr>> {
      if (!next) co_return fail("dialled twice");
      co_return std::move(next);
    };
    protocol::HttpClientOptions options;
    options.requestTimeout = std::chrono::seconds(5);
    auto c = protocol::HttpClient::make(dial, options);
    c->SetRootCertificates(testing::testPki().ca.certPem);
    return c;
  }();
  next = std::move(clientEnd);
  const std::vector<std::uint8_t> query{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  auto r = co_await protocol::DNS(Context::make(), client, query, "https://localhost/dns-query");
  if (r && (r->size() < 12 || (*r)[0] != 0x12 || (*r)[1] != 0x34)) __builtin_trap();  // the checks held
  client->CloseIdleConnections();
  next.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, ask(io, std::string(reinterpret_cast<const char*>(data), size)), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  if (!done) __builtin_trap();
  fuzzing::waitForNetworkThread();
  return 0;
}
