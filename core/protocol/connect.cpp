#include "core/protocol/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/base/cancel_watch.h"
#include "core/base/io_error.h"

namespace vardel::protocol {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The tunnel: the proxy connection, read through the buffer that the
// proxy's answer was read with. One reader and one writer may run at once;
// reads touch only the buffer and the receiving side.
class bufferedConn final : public Stream {
 public:
  explicit bufferedConn(StreamPtr conn) : conn_(std::move(conn)) {}
  ~bufferedConn() override = default;  // conn_ closes itself

  Stream& conn() { return *conn_; }
  beast::flat_static_buffer<kConnectReadAhead>& reader() { return reader_; }

  executor_type get_executor() override { return conn_->get_executor(); }
  void Close() override { conn_->Close(); }
  bool CloseWrite() override {
    if (conn_->CloseWrite()) return true;
    conn_->Close();
    return false;
  }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    conn_->SetDeadline(deadline);
  }
  Stream& carrier() override { return conn_->carrier(); }
  std::string takeReadAhead() override {
    const auto data = reader_.data();
    std::string ahead(static_cast<const char*>(data.data()), data.size());
    reader_.consume(data.size());
    return ahead + conn_->takeReadAhead();
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    if (reader_.size() == 0) {
      conn_->async_read_some(buffer, std::move(handler));
      return;
    }
    const std::size_t n = asio::buffer_copy(buffer, reader_.data());
    reader_.consume(n);
    asio::post(conn_->get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    conn_->async_write_some(buffer, std::move(handler));
  }

 private:
  StreamPtr conn_;
  beast::flat_static_buffer<kConnectReadAhead> reader_;
};

// Reads one response head and keeps its status line as received (a
// message's reason() would make one up when the proxy sent none).
class headParser final : public http::basic_parser<false> {
 public:
  headParser() { skip(true); }  // the answer to CONNECT has no body to read
  int status = 0;
  std::string reason;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view text, int, error_code&) override {
    status = code;
    reason = std::string(text);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

asio::awaitable<Result<StreamPtr>> Connect(ContextPtr ctx, EndpointDialFunc dial, Endpoint proxy,
                                           Destination destination) {
  // Validate before anything reaches the network: the destination goes
  // into the request line and the Host field verbatim.
  if (destination.host().empty() || destination.host().find_first_of("\r\n\t /[]") != std::string::npos) {
    co_return fail("invalid CONNECT destination");
  }
  if (destination.port() == 0) co_return fail("invalid CONNECT port");

  auto dialed = co_await dial(ctx, proxy);
  if (!dialed) co_return fail(std::move(dialed.error()));
  auto tunnel = std::make_unique<bufferedConn>(std::move(*dialed));
  Stream& conn = tunnel->conn();

  // The handshake's one clock: its context ends with ctx or after
  // kConnectTimeout, and its end closes the connection, so that a blocked
  // read or write fails at once and the context's error is the answer.
  const auto handshake = Context::withTimeout(ctx, kConnectTimeout);
  CancelWatch watch(handshake, conn.get_executor(), [&conn] { conn.Close(); });
  auto failed = [&](Error err) {
    conn.Close();
    watch.disarm();
    if (auto why = handshake->err()) return fail(std::move(*why));
    return fail(std::move(err));
  };

  const std::string& target = destination.text();
  const std::string request =
      fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Connection: Keep-Alive\r\n\r\n", target, target);
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return failed(ioError(ec));
  }

  // Only the head: whatever follows it stays in the read-ahead buffer.
  headParser parser;
  if (auto [ec, n] = co_await http::async_read_header(conn, tunnel->reader(), parser,
                                                      asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return failed(ioError(ec));
  }
  if (parser.status != 200) {
    std::string status = fmt::format("{:03d}", parser.status);
    if (!parser.reason.empty()) status.append(" ").append(parser.reason);
    co_return failed(errorf("proxy: %s", status));
  }
  watch.disarm();
  // Ended while the answer was being taken: the close may already have
  // happened, so the tunnel is not handed out.
  if (auto why = handshake->err()) {
    conn.Close();
    co_return fail(std::move(*why));
  }
  co_return StreamPtr(std::move(tunnel));
}

}  // namespace vardel::protocol
