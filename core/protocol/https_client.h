// An HTTPS client over connections that a dial function opens: HTTP/1.1 with
// keep-alive (Beast) over TLS (OpenSSL through asio::ssl). It consults no
// proxy setting and no environment of its own: every connection is whatever
// the dial function gives for the request's "host:port" (for the session,
// a CONNECT tunnel through the exit proxy).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/dial.h"
#include "core/base/error.h"
#include "core/protocol/url.h"

namespace boost::asio::ssl {
class context;
}

namespace vardel::protocol {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;     // absolute https URL
  HttpFields headers;  // besides Host and Content-Length, which the client sets
  std::string body;
  // At most this many bytes of the answer's body are read.
  std::size_t bodyLimit = std::size_t{1} << 20;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpFields headers;
  std::string body;
  // The body went on beyond the request's bodyLimit (or its end was not
  // reached); the connection was not kept.
  bool truncated = false;
  std::string url;  // the URL that gave this answer (after redirects)

  // The first field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  // The whole request: dial, TLS, sending, the full answer, redirects.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(15)};
  // 0: a redirect answer is returned as the answer itself.
  int maxRedirects = 0;
  std::size_t maxIdle = 16;
  std::size_t maxIdlePerHost = 8;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  struct Private {};
  HttpClient(Private, DialFunc dial, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  static std::shared_ptr<HttpClient> make(DialFunc dial, HttpClientOptions options = {});

  // One request, bounded by ctx and by the client's own time limit. Errors
  // read "<METHOD> <url>: <cause>"; when ctx ends first, the cause is its
  // error. Runs on the executor that the dial function's streams use.
  asio::awaitable<Result<HttpResponse>> Do(ContextPtr ctx, HttpRequest request);

  // Trusts only the PEM certificates in `pem` from now on, instead of the
  // platform's roots. Returns how many certificates were taken; with none,
  // nothing changes. Idle connections are dropped.
  std::size_t SetRootCertificates(std::string_view pem);

  // Drops every idle connection. Safe from any thread.
  void CloseIdleConnections();

  std::size_t idleConnections() const;
  std::size_t idleConnections(std::string_view hostPort) const;

 private:
  struct Conn;
  using ConnPtr = std::unique_ptr<Conn>;

  asio::awaitable<Result<HttpResponse>> roundTrip(ContextPtr ctx, const Url& url, const HttpRequest& request);
  asio::awaitable<Result<ConnPtr>> open(ContextPtr ctx, const Url& url);
  ConnPtr takeIdle(const std::string& key);
  void putIdle(ConnPtr conn);
  std::shared_ptr<asio::ssl::context> tls() const;
  static void dispose(std::list<ConnPtr> conns);

  const DialFunc dial_;
  const HttpClientOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<asio::ssl::context> tls_;  // mu_
  std::list<ConnPtr> idle_;                  // mu_; the most recently used last
};

// The session's client, with the default HttpClientOptions (no redirects
// followed).
std::shared_ptr<HttpClient> HTTPSClient(DialFunc dial);

}  // namespace vardel::protocol
