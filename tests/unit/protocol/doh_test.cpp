// DNS over HTTPS against a local DoH server (Beast over TLS, test CA).
#include <gtest/gtest.h>

#include <thread>

#include "core/protocol/doh.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/protocol_helpers.h"

namespace vardel::protocol {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::failedWith;
using testing::HttpsServer;
using testing::LoopbackDialer;
using testing::makeResponse;
using testing::runCoroutine;
namespace http = testing::http;

// Drives DNS() through a client over TLS to a local server, so that the request sent, the checks
// on the answer and the effect of cancelling can be seen from both ends. Client and server run as
// coroutines on the test's io_context. A test starts the server, gives the client the test CA
// before the first query, and drops the client before it stops the server. The dialer counts
// connections, which shows reuse and shows whether a refused query reached the network. Queries
// are filler bytes behind a chosen two-byte ID, enough for an answer to be matched to its query.
std::vector<std::uint8_t> query(std::size_t size, std::uint8_t id0 = 0xab, std::uint8_t id1 = 0xcd) {
  std::vector<std::uint8_t> q(size, 0);
  // Sizes 0 and 1 have no room for an ID; the size test below asks for 0.
  if (size >= 2) {
    q[0] = id0;
    q[1] = id1;
  }
  // Byte 2 becomes 2, so the QR bit (0x80) starts clear, and from index 256 on the values wrap to
  // 0.
  for (std::size_t i = 2; i < size; ++i) q[i] = static_cast<std::uint8_t>(i);
  return q;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(DNS, PostsTheQueryAndReturnsTheAnswerAsItCame) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server, [](const testing::Request& r) {
      // The answer: the query with its QR bit set and an extra tail.
      std::string answer = r.body();
      // With the filler above, byte 2 goes from 0x02 to 0x82.
      answer[2] = static_cast<char>(answer[2] | 0x80);
      answer += "tail";
      // DNS() still accepts this answer although its type is not application/dns-message.
      return makeResponse(http::status::ok, answer, {{"Content-Type", "text/plain"}});
    });
    LoopbackDialer dialer;
    auto client = HTTPSClient(dialer.dial());
    client->SetRootCertificates(testing::testPki().ca.certPem);
    const auto q = query(40);
    for (int i = 0; i < 2; ++i) {
      auto answer = co_await DNS(Context::make(), client, q, server.url("/dns-query"));
      EXPECT_EQ(errorOf(answer), "<no error>");
      // ASSERT macros leave with a plain return, which a coroutine may not contain, so the value
      // is guarded by hand before it is read.
      if (answer) {
        std::string expected = text(q);
        expected[2] = static_cast<char>(expected[2] | 0x80);
        EXPECT_EQ(text(*answer), expected + "tail");
      }
    }
    EXPECT_EQ(dialer.count(), 1u);  // the second query reused the connection
    if (!server.state().received.empty()) {
      const auto& r = server.state().received[0];
      EXPECT_EQ(r.method(), http::verb::post);
      EXPECT_EQ(r.target(), "/dns-query");
      EXPECT_EQ(r[http::field::content_type], "application/dns-message");
      EXPECT_EQ(r[http::field::accept], "application/dns-message");
      EXPECT_EQ(r[http::field::content_length], "40");
      EXPECT_EQ(r.body(), text(q));
    }
    client.reset();
    server.stop();
  }));
}

TEST(DNS, RefusesQueriesOfTheWrongSizeWithoutSending) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server,
                       [](const testing::Request& r) { return makeResponse(http::status::ok, r.body()); });
    LoopbackDialer dialer;
    auto client = HTTPSClient(dialer.dial());
    client->SetRootCertificates(testing::testPki().ca.certPem);
    // A DNS header takes 12 bytes and a message length must fit in 16 bits, so 11 and 65536 lie
    // just outside the range.
    for (std::size_t size : {0, 11, 65536}) {
      auto answer = co_await DNS(Context::make(), client, query(size), server.url("/dns-query"));
      EXPECT_EQ(errorOf(answer), "invalid DNS message") << size;
    }
    // This has to come before the valid sizes below, which do dial.
    EXPECT_EQ(dialer.count(), 0u);
    // Both ends of the range pass. The server echoes the query, so the answer has the same ID and
    // an allowed size too.
    for (std::size_t size : {12, 65535}) {
      auto answer = co_await DNS(Context::make(), client, query(size), server.url("/dns-query"));
      EXPECT_EQ(errorOf(answer), "<no error>") << size;
    }
    client.reset();
    server.stop();
  }));
}

TEST(DNS, RejectsBadAnswers) {
  const auto q = query(30);
  // The query has 30 bytes, so padding with 65536 - 30 zeros gives an answer one byte over the
  // limit, and 65535 - 30 gives the largest one accepted. "another ID" changes only the second
  // byte, 0xcd to 0xce. The 500 and 302 rows carry a well-formed answer, so the status alone must
  // fail them. A null error means success.
  const struct {
    const char* name;
    http::status status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* error;
  } cases[] = {
      {"empty body", http::status::ok, "", {}, "invalid DoH response"},
      {"truncated header", http::status::ok, text(q).substr(0, 11), {}, "invalid DoH response"},
      {"another ID", http::status::ok, "\xab\xce" + text(q).substr(2), {}, "invalid DoH response"},
      {"65536 bytes", http::status::ok, text(q) + std::string(65536 - 30, '\0'), {}, "invalid DoH response"},
      {"far too long", http::status::ok, text(q) + std::string(200000, '\0'), {}, "invalid DoH response"},
      {"server error", http::status::internal_server_error, text(q), {}, "DoH HTTP 500"},
      {"redirect", http::status::found, text(q), {{"Location", "/elsewhere"}}, "DoH HTTP 302"},
      {"largest", http::status::ok, text(q) + std::string(65535 - 30, '\0'), {}, nullptr},
  };
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A new server and client for each row keep connections and request counts from carrying over.
    for (const auto& c : cases) {
      HttpsServer server(ex, testing::testPki().server,
                         [&](const testing::Request&) { return makeResponse(c.status, c.body, c.fields); });
      LoopbackDialer dialer;
      auto client = HTTPSClient(dialer.dial());
      client->SetRootCertificates(testing::testPki().ca.certPem);
      auto answer = co_await DNS(Context::make(), client, q, server.url("/dns-query"));
      EXPECT_EQ(errorOf(answer), c.error ? c.error : "<no error>") << c.name;
      // One request also means that a bad answer is not asked for again.
      EXPECT_EQ(server.state().requests, 1) << c.name;  // a redirect is not followed
      client.reset();
      server.stop();
    }
  }));
}

TEST(DNS, CancellingTheContextEndsAWaitingQuery) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpsServer server(ex, testing::testPki().server,
                       [](const testing::Request& r) { return makeResponse(http::status::ok, r.body()); });
    // The server reads the request but holds back its answer, so the handler above has no say and
    // the query can end through the context.
    server.state().silent = true;
    LoopbackDialer dialer;
    auto client = HTTPSClient(dialer.dial());
    client->SetRootCertificates(testing::testPki().ca.certPem);
    auto ctx = Context::make();
    // Waiting for the counted request makes the cancellation hit a query that is already waiting
    // for its answer, not one still connecting.
    auto canceller = testing::cancelWhen(ex, ctx, [&] { return server.state().requests == 1; });
    auto answer = co_await DNS(ctx, client, query(20), server.url("/dns-query"));
    // The condition refers to the server, so the canceller must be done before the server goes.
    canceller.join();
    EXPECT_TRUE(failedWith(answer, ErrorKind::Cancelled)) << errorOf(answer);
    client.reset();
    server.stop();
  }));
}

}  // namespace
}  // namespace vardel::protocol
