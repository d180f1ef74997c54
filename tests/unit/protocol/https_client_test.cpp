// The HTTPS client against a local TLS server with a test CA made at test
// time.
#include <gtest/gtest.h>

#include <thread>

#include "core/protocol/connect.h"
#include "core/protocol/https_client.h"
#include "core/protocol/url.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/protocol_helpers.h"

namespace vardel::protocol {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::failedWith;
using testing::HttpsServer;
using testing::connectDialer;
using testing::LoopbackDialer;
using testing::makeResponse;
using testing::runCoroutine;
using testing::sleepFor;
namespace http = testing::http;

// Checks the HTTPS client against local TLS servers: certificate checks, connection reuse, CONNECT
// tunnels, redirects, the idle pool, time limits and body limits, followed by URL parsing on its
// own. Requests go through a client built on a counting dialer, and the server records what it
// received, so a test compares the result with the state on both sides. Counters add up over a
// server's or dialer's life, so the order of requests inside a test matters to the expected
// numbers. Clients are released before the servers they talk to are stopped.
HttpsServer::Handler hello() {
  return [](const testing::Request& r) {
    return makeResponse(http::status::ok, "hello " + std::string(r.target()), {{"X-Test", "1"}});
  };
}

// SetRootCertificates returns how many certificates it took, here the single test CA. Options
// reach the client when it is made, so a test that needs other limits makes another client.
std::shared_ptr<HttpClient> trustingTestCa(DialFunc dial, HttpClientOptions options = {}) {
  auto client = HttpClient::make(std::move(dial), options);
  EXPECT_EQ(client->SetRootCertificates(testing::testPki().ca.certPem), 1u);
  return client;
}

// Method, headers and body limit keep the defaults of HttpRequest; the error texts expected below
// show that the method is then GET. Without a ctx argument each call gets a new context, so
// cancelling one request cannot touch another.
asio::awaitable<Result<HttpResponse>> get(HttpClient& client, const std::string& url,
                                          ContextPtr ctx = Context::make()) {
  HttpRequest request;
  request.url = url;
  co_return co_await client.Do(std::move(ctx), std::move(request));
}

TEST(HttpsClient, VerifiesAgainstTheGivenRootsWithServerName) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server, hello());
    LoopbackDialer dialer;
    auto client = trustingTestCa(dialer.dial());

    auto byName = co_await get(*client, server.url("/a?b=c", "localhost"));
    EXPECT_EQ(errorOf(byName), "<no error>");
    if (byName) {
      EXPECT_EQ(byName->status, 200);
      EXPECT_EQ(byName->body, "hello /a?b=c");
      // The server sent "X-Test", so the lookup ignores case.
      EXPECT_EQ(byName->header("x-test"), "1");
      EXPECT_FALSE(byName->truncated);
    }
    // Without a host argument the URL carries 127.0.0.1. That is another host to the client, so it
    // dials again, and the certificate has to cover the address as well.
    auto byAddress = co_await get(*client, server.url("/"));
    EXPECT_EQ(errorOf(byAddress), "<no error>");

    // A name goes out as SNI, an address does not; the Host field and the
    // dialled address carry the port.
    const auto port = std::to_string(server.port());
    // The empty entry is the handshake that came without SNI.
    EXPECT_EQ(server.state().serverNames, (std::vector<std::string>{"localhost", ""}));
    EXPECT_EQ(*dialer.addresses, (std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port}));
    if (server.state().received.size() == 2) {
      EXPECT_EQ(server.state().received[0][http::field::host], "localhost:" + port);
    }
    client.reset();
    server.stop();
  }));
}

TEST(HttpsClient, RefusesServersItCannotVerify) {
  const auto& pki = testing::testPki();
  // Each row leaves one reason to refuse: no trusted issuer in the first three, and in the last a
  // trusted chain with a name it does not cover.
  const struct {
    const char* name;
    const testing::KeyAndCert* identity;
    bool customRoots;
    const char* host;
  } cases[] = {
      {"self-signed, platform roots", &pki.selfSigned, false, "localhost"},
      {"self-signed, test roots", &pki.selfSigned, true, "localhost"},
      {"test CA, platform roots", &pki.server, false, "localhost"},
      {"test CA, name not in the certificate", &pki.server, true, "wrong.test"},
  };
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      HttpsServer server(ex, *c.identity, hello());
      LoopbackDialer dialer;
      // Without SetRootCertificates the client checks against the platform's roots, which do not
      // hold the test CA.
      auto client = c.customRoots ? trustingTestCa(dialer.dial()) : HTTPSClient(dialer.dial());
      auto result = co_await get(*client, server.url("/", c.host));
      EXPECT_TRUE(errorOf(result).find("certificate verify failed") != std::string::npos)
          << c.name << ": " << errorOf(result);
      // The handshake failed first, so no HTTP request reached the server.
      EXPECT_EQ(server.state().requests, 0) << c.name;
      client.reset();
      server.stop();
    }
  }));
}

TEST(HttpsClient, TakesOnlyCertificateBlocksAsRoots) {
  const auto& pki = testing::testPki();
  // Loading roots needs no connection, so this dialer is just there to build the client.
  auto client = HTTPSClient([](ContextPtr, Destination) -> asio::awaitable<Result<StreamPtr>> {
    co_return fail("unused");
  });
  EXPECT_EQ(client->SetRootCertificates(""), 0u);
  EXPECT_EQ(client->SetRootCertificates("not a certificate"), 0u);
  // A private key is a PEM block too, but it does not count as a certificate.
  EXPECT_EQ(client->SetRootCertificates(pki.ca.keyPem), 0u);
  // The key and the loose text are passed over and the two certificates around them are taken, so
  // 2 comes back.
  EXPECT_EQ(client->SetRootCertificates(pki.ca.keyPem + pki.ca.certPem + "trailing text\n" + pki.server.certPem), 2u);
}

TEST(HttpsClient, KeepsConnectionsAliveAndReplacesOnesTheServerClosed) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server, hello());
    LoopbackDialer dialer;
    auto client = trustingTestCa(dialer.dial());
    // The requests run one after another, so each finds the connection of the one before idle
    // again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(errorOf(co_await get(*client, server.url("/"))), "<no error>");
    EXPECT_EQ(dialer.count(), 1u);
    EXPECT_EQ(server.state().accepted, 1);
    EXPECT_EQ(client->idleConnections(), 1u);

    // The server now drops each connection after its answer without saying
    // so: the next request finds its idle connection dead and goes again on
    // a new one.
    server.state().closeAfterEach = true;
    // This request still goes over the first connection; the server closes it after the answer, so
    // the dial count is 1 up to here.
    EXPECT_EQ(errorOf(co_await get(*client, server.url("/"))), "<no error>");
    // Gives the server's close time to happen, so that the next request meets a dead connection.
    co_await sleepFor(50ms);
    EXPECT_EQ(errorOf(co_await get(*client, server.url("/"))), "<no error>");
    // The second dial replaced the dead connection, and the caller saw no error from the failed
    // attempt.
    EXPECT_EQ(dialer.count(), 2u);

    // An answer with "Connection: close" is not kept.
    server.state().closeAfterEach = false;
    // Empties the pool first, so that the idle count below tells about the "bye" connection alone.
    client->CloseIdleConnections();
    server.state().handler = [](const testing::Request&) {
      auto r = makeResponse(http::status::ok, "bye");
      r.keep_alive(false);
      return r;
    };
    EXPECT_EQ(errorOf(co_await get(*client, server.url("/"))), "<no error>");
    EXPECT_EQ(client->idleConnections(), 0u);
    client.reset();
    server.stop();
  }));
}

TEST(HttpsClient, RunsOverConnectTunnelsAndReusesThem) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server, hello());
    testing::SpliceProxy proxy(ex);
    // The dialer asks the proxy for a tunnel and the client runs TLS inside it, so the certificate
    // is still checked against "localhost" and not against the proxy.
    auto client = trustingTestCa(connectDialer(DialTcpEndpoint, proxy.address()));
    for (int i = 0; i < 2; ++i) {
      auto result = co_await get(*client, server.url("/through", "localhost"));
      EXPECT_EQ(errorOf(result), "<no error>");
      if (result) {
        EXPECT_EQ(result->body, "hello /through");
      }
    }
    // One CONNECT for both requests.
    EXPECT_EQ(proxy.state().destinations, (std::vector<std::string>{"localhost:" + std::to_string(server.port())}));
    client.reset();
    server.stop();
    proxy.stop();
  }));
}

TEST(HttpsClient, ReturnsRedirectsUnlessToldToFollow) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The chain is /r1, /r2, /r3?x=1, /done. The second Location is relative: "r3?x=1" seen from
    // /r2 gives /r3?x=1. The last answer names the method it got, which shows what became of a
    // POST on the way.
    HttpsServer server(ex, testing::testPki().server, [](const testing::Request& r) {
      const std::string target(r.target());
      if (target == "/r1") return makeResponse(http::status::found, "", {{"Location", "/r2"}});
      if (target == "/r2") return makeResponse(http::status::moved_permanently, "", {{"Location", "r3?x=1"}});
      if (target == "/r3?x=1") return makeResponse(http::status::see_other, "", {{"Location", "/done"}});
      return makeResponse(http::status::ok, std::string(r.method_string()) + " " + target);
    });
    LoopbackDialer dialer;
    auto session = trustingTestCa(dialer.dial());
    auto redirect = co_await get(*session, server.url("/r1"));
    EXPECT_EQ(errorOf(redirect), "<no error>");
    if (redirect) {
      EXPECT_EQ(redirect->status, 302);
      EXPECT_EQ(redirect->header("Location"), "/r2");
    }
    // The following clients use the same server, so this count has to be read before they run.
    EXPECT_EQ(server.state().requests, 1);

    auto following = trustingTestCa(dialer.dial(), HttpClientOptions{.maxRedirects = 10});
    // The POST starts at a 302 and arrives at /done as a GET.
    HttpRequest post{.method = "POST", .url = server.url("/r1"), .headers = {}, .body = "data"};
    auto followed = co_await following->Do(Context::make(), post);
    EXPECT_EQ(errorOf(followed), "<no error>");
    if (followed) {
      EXPECT_EQ(followed->body, "GET /done");
      // The response carries the URL it finally came from, not the one asked for.
      EXPECT_EQ(followed->url, server.url("/done"));
    }

    // Two redirects are followed, to /r2 and to /r3?x=1; the third one, to /done, is over the
    // limit. The error names the URL first asked for.
    auto limited = trustingTestCa(dialer.dial(), HttpClientOptions{.maxRedirects = 2});
    auto stopped = co_await get(*limited, server.url("/r1"));
    EXPECT_EQ(errorOf(stopped), "GET " + server.url("/r1") + ": stopped after 2 redirects");
    session.reset();
    following.reset();
    limited.reset();
    server.stop();
  }));
}

TEST(HttpsClient, KeepsAtMost16IdleConnectionsAnd8PerHost) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server, hello());
    LoopbackDialer dialer;
    auto client = trustingTestCa(dialer.dial());
    const auto port = std::to_string(server.port());
    // Requests started together each need a connection of their own.
    auto burst = [&](const std::string& host, int n) -> asio::awaitable<void> {
      // The completion handlers count in this coroutine's own variable, so the burst waits for
      // them below, for up to 1000 steps of 10 ms, about 10 s.
      int finished = 0;
      for (int i = 0; i < n; ++i) {
        asio::co_spawn(ex, get(*client, server.url("/", host)), [&](std::exception_ptr, Result<HttpResponse> r) {
          EXPECT_EQ(errorOf(r), "<no error>");
          ++finished;
        });
      }
      for (int i = 0; i < 1000 && finished < n; ++i) co_await sleepFor(10ms);
      EXPECT_EQ(finished, n);
    };
    co_await burst("a.test", 10);
    // Ten connections came back and two of them were over the limit of 8 per host. The pool goes
    // by host and port, so one server can stand for several hosts.
    EXPECT_EQ(client->idleConnections("a.test:" + port), 8u);
    co_await burst("b.test", 10);
    // 8 for a.test and 8 for b.test fill the pool exactly.
    EXPECT_EQ(client->idleConnections(), 16u);
    co_await burst("c.test", 3);
    // The oldest idle connections made room.
    EXPECT_EQ(client->idleConnections(), 16u);
    // Three more connections on top of 16 push out the three oldest, which belong to a.test: 8 - 3
    // = 5.
    EXPECT_EQ(client->idleConnections("a.test:" + port), 5u);
    EXPECT_EQ(client->idleConnections("b.test:" + port), 8u);
    EXPECT_EQ(client->idleConnections("c.test:" + port), 3u);
    // 10 + 10 + 3 connections; no burst could use those of another host.
    EXPECT_EQ(dialer.count(), 23u);
    EXPECT_EQ(errorOf(co_await get(*client, server.url("/", "a.test"))), "<no error>");
    // One of the five idle a.test connections served this request, so nothing was dialled.
    EXPECT_EQ(dialer.count(), 23u);
    client->CloseIdleConnections();
    EXPECT_EQ(client->idleConnections(), 0u);
    client.reset();
    server.stop();
  }));
}

TEST(HttpsClient, TimeLimitsAndCancellation) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackDialer dialer;

    // A server that takes the connection and never starts TLS.
    HttpsServer mute(ex, testing::testPki().server, hello());
    // The TCP connection succeeds and then nothing comes, so the handshake limit has to end the
    // wait.
    mute.state().handshake = false;
    auto client = trustingTestCa(dialer.dial(), HttpClientOptions{.handshakeTimeout = 200ms});
    auto start = Clock::now();
    auto handshake = co_await get(*client, mute.url("/"));
    EXPECT_EQ(errorOf(handshake), "GET " + mute.url("/") + ": TLS handshake timeout");
    // Far above the 200 ms limit, to leave room for slow machines and still catch a hang.
    EXPECT_LT(Clock::now() - start, 10s);

    // A server that reads the request and never answers: the whole request
    // has its own limit.
    HttpsServer silent(ex, testing::testPki().server, hello());
    silent.state().silent = true;
    // The server does finish the handshake here, so it is the limit on the whole request that runs
    // out.
    client = trustingTestCa(dialer.dial(), HttpClientOptions{.requestTimeout = 300ms});
    start = Clock::now();
    auto limited = co_await get(*client, silent.url("/"));
    EXPECT_TRUE(failedWith(limited, ErrorKind::Deadline)) << errorOf(limited);
    EXPECT_LT(Clock::now() - start, 10s);

    // The caller's cancellation, from another thread.
    auto ctx = Context::make();
    // The server may already have counted the request that timed out above, so the canceller waits
    // for one more than the present count.
    const int before = silent.state().requests;
    auto canceller = testing::cancelWhen(ex, ctx, [&] { return silent.state().requests == before + 1; });
    start = Clock::now();
    // The client still has its 300 ms limit, so the cancellation must come sooner for the error to
    // be Cancelled and not Deadline.
    auto cancelled = co_await get(*client, silent.url("/"), ctx);
    canceller.join();
    EXPECT_TRUE(failedWith(cancelled, ErrorKind::Cancelled)) << errorOf(cancelled);
    EXPECT_LT(Clock::now() - start, 10s);
    // Neither the timed-out request nor the cancelled one left its connection in the pool; an
    // answer could still be under way on it.
    EXPECT_EQ(client->idleConnections(), 0u);
    client.reset();
    mute.stop();
    silent.stop();
  }));
}

TEST(HttpsClient, SendsTheRequestAndBoundsTheBody) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The answer is twice as long as the request body: 10 bytes in, 20 bytes out.
    HttpsServer server(ex, testing::testPki().server, [](const testing::Request& r) {
      return makeResponse(http::status::ok, std::string(r.body().size() * 2, 'z'));
    });
    LoopbackDialer dialer;
    auto client = trustingTestCa(dialer.dial());
    // The limit of 15 cuts the 20-byte answer. The method is in lower case on purpose of the check
    // below, since method names on the wire are case-sensitive.
    HttpRequest request{.method = "post",
                        .url = server.url("/q"),
                        .headers = {{"Content-Type", "application/x-test"}, {"X-One", "1"}},
                        .body = std::string(10, 'q'),
                        .bodyLimit = 15};
    auto result = co_await client->Do(Context::make(), request);
    EXPECT_EQ(errorOf(result), "<no error>");
    if (result) {
      EXPECT_EQ(result->body, std::string(15, 'z'));
      EXPECT_TRUE(result->truncated);
    }
    if (!server.state().received.empty()) {
      const auto& r = server.state().received[0];
      // Beast knows the verb by its exact name "POST", so the client must have turned "post" into
      // upper case.
      EXPECT_EQ(r.method(), http::verb::post);
      EXPECT_EQ(r.target(), "/q");
      EXPECT_EQ(r.body(), std::string(10, 'q'));
      EXPECT_EQ(r[http::field::content_type], "application/x-test");
      EXPECT_EQ(r["X-One"], "1");
      // The request did not set this field; the client works it out from the body.
      EXPECT_EQ(r[http::field::content_length], "10");
    }
    // The cut-off answer's connection was not kept.
    EXPECT_EQ(client->idleConnections(), 0u);
    // The limit is inclusive: an answer of exactly 20 bytes is whole and not marked as truncated.
    request.bodyLimit = 20;
    result = co_await client->Do(Context::make(), request);
    if (result) {
      EXPECT_EQ(result->body.size(), 20u);
      EXPECT_FALSE(result->truncated);
    }
    // The second request had to dial again, because the first connection was given up with the
    // cut-off answer.
    EXPECT_EQ(dialer.count(), 2u);

    // Only https is spoken.
    auto plain = co_await get(*client, "http://127.0.0.1/");
    EXPECT_EQ(errorOf(plain), "GET http://127.0.0.1/: unsupported protocol scheme \"http\"");
    client.reset();
    server.stop();
  }));
}

TEST(Url, ParseAndResolve) {
  const struct {
    const char* text;
    const char* hostPort;  // null: an error
    const char* target;
    const char* hostField;
  } parses[] = {
      {"https://1.1.1.1/dns-query", "1.1.1.1:443", "/dns-query", "1.1.1.1"},
      {"HTTPS://Example.COM", "example.com:443", "/", "example.com"},
      {"https://[2001:db8::1]:8443/a?b#frag", "[2001:db8::1]:8443", "/a?b", "[2001:db8::1]:8443"},
      {"https://example.com:443?q", "example.com:443", "/?q", "example.com"},
      {"https://user@example.com/", nullptr, nullptr, nullptr},
      {"https://example.com:0/", nullptr, nullptr, nullptr},
      {"https://2001:db8::1/", nullptr, nullptr, nullptr},
      {"https:///path", nullptr, nullptr, nullptr},
      {"example.com/path", nullptr, nullptr, nullptr},
      {"ftp://example.com/", nullptr, nullptr, nullptr},
      {"https://example.com/a b", nullptr, nullptr, nullptr},
  };
  for (const auto& c : parses) {
    auto url = parseUrl(c.text);
    // The other columns are null in these rows, so they must not be compared.
    if (c.hostPort == nullptr) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    // This is an ordinary test body and not a coroutine, so ASSERT may end it before an error is
    // read as a URL.
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->hostPort(), c.hostPort);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->hostField(), c.hostField);
  }

  const auto base = parseUrl("https://example.com/a/b/c?x=1").value();
  // Against the base path /a/b/c, "d" replaces the last segment, "../d?y" goes up one more, and
  // "./" stays in /a/b/. "?z" keeps the path and replaces the query. "//mirror.test/w.zip" takes
  // just the scheme from the base, and a full URL takes nothing from it but still loses its
  // fragment.
  const struct {
    const char* reference;
    const char* result;
  } references[] = {
      {"/d", "https://example.com/d"},
      {"d", "https://example.com/a/b/d"},
      {"../d?y", "https://example.com/a/d?y"},
      {"./", "https://example.com/a/b/"},
      {"?z", "https://example.com/a/b/c?z"},
      {"//mirror.test/w.zip", "https://mirror.test/w.zip"},
      {"https://other.test:8443/x#f", "https://other.test:8443/x"},
  };
  for (const auto& c : references) {
    auto url = resolveReference(base, c.reference);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->text(), c.result) << c.reference;
  }
}

}  // namespace
}  // namespace vardel::protocol
