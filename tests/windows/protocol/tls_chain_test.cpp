// A server whose root Windows trusts but OpenSSL's copy of the ROOT store
// lacks (taken before the root arrived): the system's chain engine decides,
// with the server's name.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/protocol/https_client.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/protocol_helpers.h"
#include "tests/windows/protocol/root_store.h"

namespace vardel::protocol {
namespace {

using testing::errorOf;
using testing::HttpsServer;
using testing::LoopbackDialer;
using testing::makeResponse;
using testing::runCoroutine;
namespace http = testing::http;

std::string derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

asio::awaitable<Result<HttpResponse>> get(HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  co_return co_await client.Do(Context::make(), std::move(request));
}

// The root arrives after the client copied the ROOT store: Windows decides,
// and checks the name. (Wine's chain engine keeps the stores it saw first,
// so the root is in place before any chain is built in this process.)
TEST(SystemChainEngine, DecidesWhenOpenSSLsCopyLacksTheRoot) {
  const auto& pki = testing::testPki();
  const std::string caDer = derOf(pki.ca.certPem);
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::removeUserRoot(caDer);  // a root of the same name left by a killed run
    LoopbackDialer dialer;
    auto client = HTTPSClient(dialer.dial());  // the platform's roots, copied now
    EXPECT_TRUE(testing::addUserRoot(caDer));
    EXPECT_TRUE(testing::systemTrustsRoot(caDer, std::chrono::seconds(10))) << "Windows never came to trust the test root";
    struct Case {
      const char* what;
      const testing::KeyAndCert* identity;
      const char* host;
      bool passes;
    };
    const Case cases[] = {
        {"root trusted by Windows only", &pki.server, "localhost", true},
        {"name not in the certificate", &pki.server, "wrong.test", false},
        {"root trusted by nobody", &pki.selfSigned, "localhost", false},
    };
    for (const auto& c : cases) {
      HttpsServer server(ex, *c.identity, [](const testing::Request&) { return makeResponse(http::status::ok, "ok", {}); });
      auto result = co_await get(*client, server.url("/", c.host));
      if (c.passes) {
        EXPECT_EQ(errorOf(result), "<no error>") << c.what;
      } else {
        EXPECT_NE(errorOf(result).find("certificate verify failed"), std::string::npos) << c.what << ": " << errorOf(result);
      }
      server.stop();
    }
    testing::removeUserRoot(caDer);
    client.reset();
  }));
}

}  // namespace
}  // namespace vardel::protocol
