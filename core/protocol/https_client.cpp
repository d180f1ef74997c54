/*
 * Sends HTTP/1.1 requests over TLS on streams from a dial function and pools connections that can
 * serve again. Do follows redirects hop by hop; each hop is a roundTrip, which takes an idle
 * connection or has open dial and handshake a fresh one, writes the request and has readAnswer
 * parse the reply. A connection returns to the pool only after a whole keep-alive answer with
 * nothing left in its buffer. The pool and the current TLS context share one mutex, which is not
 * held while a coroutine waits. Replacing the roots swaps the context and empties the pool
 * together, so a later request cannot pick up a connection verified under the old roots.
 */
#include "core/protocol/https_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cctype>

#include "core/base/ascii.h"
#include "core/base/cancel_watch.h"
#include "core/base/io_error.h"
#include "core/protocol/http_answer.h"
#include "core/protocol/tls_roots.h"

namespace vardel::protocol {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

// Owns the dialled stream and gives it to asio::ssl::stream as its next
// layer.
class OwnedStream {
 public:
  using executor_type = Stream::executor_type;
  using lowest_layer_type = OwnedStream;

  explicit OwnedStream(StreamPtr stream) : stream_(std::move(stream)) {}
  OwnedStream(OwnedStream&&) = default;

  executor_type get_executor() { return stream_->get_executor(); }
  // ssl::stream asks the lowest layer for its executor, so this class names itself as that layer
  // and forwards the dialled stream's executor.
  lowest_layer_type& lowest_layer() { return *this; }
  Stream& stream() { return *stream_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return stream_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  StreamPtr stream_;
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because toupper is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// With `roots` null the platform's certificates are used; otherwise the context takes over the
// store, and the caller must not free it.
std::shared_ptr<ssl::context> makeTlsContext(X509_STORE* roots) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // ALPN wire form: a length byte, then the name. The 8 counts the characters of "http/1.1", so
  // the array is 9 bytes long and has no terminating zero.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
  // With SSL_VERIFY_PEER a client handshake fails when the certificate does not verify.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (roots != nullptr) {
    SSL_CTX_set_cert_store(native, roots);  // takes ownership
  } else {
    loadPlatformRoots(native);
    verifyWithPlatformFallback(native);
  }
  // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
  // failure of a later TLS operation.
  ERR_clear_error();
  return tls;
}

// Why a TLS handshake failed, with the verification result when that was
// the reason.
Error handshakeError(const error_code& ec, SSL* ssl) {
  // The verification result is read first because it names the cause, while `ec` gives only the
  // handshake's general failure.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return errorf("TLS handshake: certificate verify failed: %s", X509_verify_cert_error_string(verify));
  }
  return errorf("TLS handshake: %w", ioError(ec));
}

// Ends the request's own context (its timer and its link to the caller's
// context) on every way out.
struct ContextGuard {
  ContextPtr ctx;
  ~ContextGuard() { ctx->cancel(); }
};

// The error to report once an operation failed: the context's when it has
// ended (the failure is then only its consequence), else the operation's.
Error contextOr(const ContextPtr& ctx, Error err) {
  if (auto why = ctx->err()) return *why;
  return err;
}

// A failure on a kept-alive connection before any byte of the answer came:
// the server most likely closed the idle connection.
bool closedWhileIdle(const error_code& ec) {
  // stream_truncated is a TCP close without TLS's closing message, a common way for servers to
  // drop idle connections. Timeouts and protocol errors are not in the list, so they are not
  // retried.
  return ec == http::error::end_of_stream || ec == ssl::error::stream_truncated || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

}  // namespace

// One TLS connection with what must live as long as it does. Members are built in declaration
// order, and `tls` is made from `*context`, so `context` has to stay above it.
struct HttpClient::Conn {
  Conn(std::string k, std::shared_ptr<ssl::context> c, StreamPtr s)
      : key(std::move(k)), context(std::move(c)), tls(OwnedStream(std::move(s)), *context) {}
  Stream& raw() { return tls.next_layer().stream(); }

  // Set from the dialled destination's text; takeIdle finds the connection only when the URL's
  // hostPort() is the same string.
  std::string key;  // "host:port"
  // Also compared with the client's current context in putIdle, to tell whether the roots have
  // changed since.
  std::shared_ptr<ssl::context> context;
  ssl::stream<OwnedStream> tls;
  // Belongs to the connection, not to one request: a read may take in more bytes than the answer
  // being parsed.
  beast::flat_buffer buffer;
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(Private, DialFunc dial, HttpClientOptions options)
    : dial_(std::move(dial)), options_(options), tls_(makeTlsContext(nullptr)) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::make(DialFunc dial, HttpClientOptions options) {
  // Do calls shared_from_this, which needs the client to be owned by a shared_ptr; make provides
  // that.
  return std::make_shared<HttpClient>(Private{}, std::move(dial), options);
}

std::shared_ptr<HttpClient> HTTPSClient(DialFunc dial) { return HttpClient::make(std::move(dial)); }

std::shared_ptr<ssl::context> HttpClient::tls() const {
  // The pointer is copied under the lock, so a connection being opened keeps its context alive
  // even if the roots are replaced meanwhile.
  std::lock_guard lock(mu_);
  return tls_;
}

std::size_t HttpClient::SetRootCertificates(std::string_view pem) {
  // Every CERTIFICATE block that parses; other blocks and broken
  // certificates are skipped.
  X509_STORE* store = X509_STORE_new();
  std::size_t taken = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && *header == '\0') {
      // d2i_X509 moves the pointer it is given; the copy leaves `data` at the start of the block
      // for OPENSSL_free.
      const unsigned char* der = data;
      if (X509* cert = d2i_X509(nullptr, &der, length); cert != nullptr) {
        // The store takes its own reference, so the certificate is freed here whether or not it
        // was added.
        if (X509_STORE_add_cert(store, cert) == 1) ++taken;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  // The client has not been touched yet, so returning here leaves its roots and idle connections
  // as they were.
  if (taken == 0) {
    X509_STORE_free(store);
    return 0;
  }
  auto context = makeTlsContext(store);
  std::list<ConnPtr> idle;
  {
    std::lock_guard lock(mu_);
    // Context and pool change under one lock. A connection still in use at this moment fails
    // putIdle's context comparison later and is closed instead of pooled.
    tls_ = std::move(context);
    idle.swap(idle_);
  }
  dispose(std::move(idle));
  return taken;
}

void HttpClient::dispose(std::list<ConnPtr> conns) {
  // Each connection goes away on its own executor, where its stream lives.
  for (auto& conn : conns) {
    auto executor = conn->tls.get_executor();
    // The handler's body is empty: the connection is destroyed along with the lambda that owns it.
    // The executor is fetched beforehand because `conn` is null after the move.
    asio::post(executor, [c = std::move(conn)] {});
  }
}

void HttpClient::CloseIdleConnections() {
  std::list<ConnPtr> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  dispose(std::move(idle));
}

std::size_t HttpClient::idleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t HttpClient::idleConnections(std::string_view hostPort) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(idle_, [&](const ConnPtr& c) { return c->key == hostPort; }));
}

// Removes the connection from the pool, so no two requests share one. The search runs from the
// back and finds the most recently used match first; null means that a new one must be opened.
HttpClient::ConnPtr HttpClient::takeIdle(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->key == key) {
      ConnPtr conn = std::move(*it);
      // A reverse iterator's base() is one element further on, so the iterator is advanced first
      // to erase the element just taken.
      idle_.erase(std::next(it).base());
      return conn;
    }
  }
  return nullptr;
}

void HttpClient::putIdle(ConnPtr conn) {
  // Declared outside the locked block so that rejected connections are destroyed after the mutex
  // is released.
  std::list<ConnPtr> dropped;
  {
    std::lock_guard lock(mu_);
    // A connection made with roots that have since been replaced is not kept.
    if (conn->context != tls_) {
      dropped.push_back(std::move(conn));
    } else {
      const auto sameHost =
          std::ranges::count_if(idle_, [&](const ConnPtr& c) { return c->key == conn->key; });
      // With the default limits, a ninth idle connection to one host is refused (8 >= 8), while a
      // seventeenth overall is accepted and pushes out the front one, the longest unused.
      if (static_cast<std::size_t>(sameHost) >= options_.maxIdlePerHost) {
        dropped.push_back(std::move(conn));
      } else {
        idle_.push_back(std::move(conn));
        while (idle_.size() > options_.maxIdle) {
          dropped.push_back(std::move(idle_.front()));
          idle_.pop_front();
        }
      }
    }
  }
  // Called on the connections' executor: they close right here.
  dropped.clear();
}

// Dials, then runs the TLS handshake under its own shorter time limit. On failure the half-open
// connection is destroyed with `conn`; on success the caller owns it and it is not yet in the
// pool.
asio::awaitable<Result<HttpClient::ConnPtr>> HttpClient::open(ContextPtr ctx, const Url& url) {
  Destination to = url.destination();
  auto dialed = co_await dial_(ctx, to);
  if (!dialed) co_return fail(contextOr(ctx, std::move(dialed.error())));
  auto conn = std::make_unique<Conn>(to.text(), tls(), std::move(*dialed));
  SSL* native = conn->tls.native_handle();
  // Parsing is only a test here: success means that the host is a literal IP address, not a name.
  error_code ipError;
  asio::ip::make_address(url.host, ipError);
  if (!ipError) {
    // An IP address is checked against the certificate's IP entries and is
    // never sent as a server name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, url.host.c_str());
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(native, url.host.c_str());
  }

  auto handshake = Context::withTimeout(ctx, options_.handshakeTimeout);
  ContextGuard guard{handshake};
  Stream& raw = conn->raw();
  // Closing the raw stream is what makes a pending handshake finish when the context ends.
  CancelWatch watch(handshake, raw.get_executor(), [&raw] { raw.Close(); });
  auto [ec] = co_await conn->tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  watch.disarm();
  // The caller's context is checked before the handshake's, which ends with it; in the other order
  // a cancelled request would be reported as a handshake timeout.
  if (auto why = ctx->err()) co_return fail(std::move(*why));
  if (auto why = handshake->err()) {
    raw.Close();
    co_return fail(Error("TLS handshake timeout", why->code()));
  }
  if (ec) co_return fail(handshakeError(ec, native));
  co_return conn;
}

// Performs a single exchange without following redirects. The message is built once, outside the
// loop, so a second attempt sends exactly the same request.
asio::awaitable<Result<HttpResponse>> HttpClient::roundTrip(ContextPtr ctx, const Url& url,
                                                            const HttpRequest& request) {
  http::request<http::string_body> message;
  if (const auto verb = http::string_to_verb(request.method); verb != http::verb::unknown) {
    message.method(verb);
  } else {
    // Methods Beast has no constant for are sent as the given text.
    message.method_string(request.method);
  }
  message.target(url.target);
  message.version(11);
  message.set(http::field::host, url.hostField());
  for (const auto& [name, value] : request.headers) {
    // These fields describe the connection and the body's framing; a caller's copy could
    // contradict the ones set here.
    if (equalFoldAscii(name, "Host") || equalFoldAscii(name, "Content-Length") ||
        equalFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    // insert keeps repeated fields of one name, where set would replace the earlier one.
    message.insert(name, value);
  }
  message.body() = request.body;
  // Methods that normally carry a body state "Content-Length: 0" even when it is empty; a GET
  // without a body sends no length.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    message.content_length(request.body.size());
  }
  const bool head = request.method == "HEAD";

  // Runs at most twice, because `retry` demands attempt 0.
  for (int attempt = 0;; ++attempt) {
    ConnPtr conn = takeIdle(url.hostPort());
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await open(ctx, url);
      if (!opened) co_return fail(std::move(opened.error()));
      conn = std::move(*opened);
    }
    Stream& raw = conn->raw();
    // The callback holds a reference into `conn`, so the watch has to be disarmed before the
    // connection is handed on. `conn` is declared first and so outlives the watch.
    CancelWatch watch(ctx, raw.get_executor(), [&raw] { raw.Close(); });
    auto failed = [&](Error err) {
      raw.Close();
      watch.disarm();
      return fail(contextOr(ctx, std::move(err)));
    };
    // A kept-alive connection that the server closed while idle fails
    // before any byte of the answer: the request goes once more on a new
    // connection.
    auto retry = [&](const error_code& ec, bool gotSome) {
      return reused && attempt == 0 && !gotSome && closedWhileIdle(ec) && !ctx->done();
    };

    auto [wec, written] = co_await http::async_write(conn->tls, message, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      if (retry(wec, false)) continue;
      co_return failed(ioError(wec));
    }

    auto read = co_await readAnswer(conn->tls, conn->buffer, head, request.bodyLimit);
    if (!read.headerDone) {
      if (retry(read.ec, read.gotSome)) continue;
      co_return failed(ioError(read.ec));
    }
    // The head had already arrived, so an error in the body is final and the partial body is
    // discarded.
    if (read.ec) co_return failed(ioError(read.ec));
    HttpResponse response = std::move(read.response);
    response.url = url.text();
    // Disarmed before pooling; otherwise this request's context, ending later, would close a
    // connection that serves another request.
    watch.disarm();
    if (auto why = ctx->err()) {
      raw.Close();
      co_return fail(std::move(*why));
    }
    // keepAlive implies that the whole message was read. Bytes still in the buffer would be parsed
    // as the start of the next answer, so such a connection is closed.
    if (read.keepAlive && conn->buffer.size() == 0) {
      putIdle(std::move(conn));
    } else {
      raw.Close();
    }
    co_return response;
  }
}

asio::awaitable<Result<HttpResponse>> HttpClient::Do(ContextPtr ctx, HttpRequest request) {
  // Keeps the client alive while the coroutine is suspended, even if the caller drops its last
  // pointer.
  auto self = shared_from_this();
  // One time limit covers all redirects together, not each hop.
  auto limited = Context::withTimeout(ctx, options_.requestTimeout);
  ContextGuard guard{limited};
  std::string method = upper(request.method);
  // Later checks compare with "HEAD" and "POST" exactly, so the method is upper-cased once here.
  request.method = method;
  // Errors name the URL that the caller asked for, even when a later hop failed.
  const std::string original = request.url;
  auto wrap = [&](const Error& err) { return fail(errorf("%s %s: %w", method, original, err)); };

  auto url = parseUrl(request.url);
  if (!url) co_return wrap(url.error());
  if (url->scheme != "https") co_return wrap(errorf("unsupported protocol scheme \"%s\"", url->scheme));
  for (int redirects = 0;; ++redirects) {
    auto response = co_await roundTrip(limited, *url, request);
    if (!response) co_return wrap(response.error());
    if (options_.maxRedirects == 0 || !isRedirect(response->status)) co_return response;
    const auto location = response->header("Location");
    if (!location) co_return response;
    // With maxRedirects 3, three redirects are followed and the fourth redirect answer is an
    // error.
    if (redirects >= options_.maxRedirects) co_return wrap(errorf("stopped after %d redirects", options_.maxRedirects));
    // A relative Location is resolved against the URL that sent it, not the original one.
    auto next = resolveReference(*url, *location);
    if (!next) co_return wrap(next.error());
    if (next->scheme != "https") co_return wrap(errorf("unsupported protocol scheme \"%s\"", next->scheme));
    url = std::move(next);
    const int status = response->status;
    // A 303 turns into a GET, as does a POST answered by 301 or 302; HEAD stays HEAD. 307 and 308
    // repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      // With the body gone, the fields describing it must go too.
      std::erase_if(request.headers, [](const auto& field) {
        return equalFoldAscii(field.first, "Content-Type") || equalFoldAscii(field.first, "Content-Length");
      });
    }
  }
}

}  // namespace vardel::protocol
