// The engine's sessions as the hosts start them: the settings' checks
// before any node, no node left behind by a session that failed, and the
// run's view of a running one reaching its node's peer table and retries.
#include "client/sessions.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "overlay/node.h"
#include "tests/support/eventually.h"

namespace vardel::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The peers are closed loopback ports: the node never gets anywhere.
std::string settings(std::vector<std::string> peers, const std::string& certificates = "") {
  boost::json::array list;
  for (auto& p : peers) list.emplace_back(p);
  boost::json::object o{{"host", "200::1"}, {"port", 1080}, {"peers", list}, {"seed", std::string(64, '3')}};
  if (!certificates.empty()) o["certificates"] = certificates;
  return boost::json::serialize(o);
}

TEST(EngineSessions, AFailedStartLeavesNoNodeRunning) {
  struct Case {
    const char* what;
    std::string settings;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{", "json: "},
      {"no peer", settings({}), "нужен хотя бы один пир Yggdrasil"},
      {"a malformed peer after a good one", settings({"tcp://127.0.0.1:9", "tcp://[::1"}), "неверный пир Yggdrasil"},
      {"no readable certificate", settings({"tcp://127.0.0.1:9"}, "not a certificate"),
       std::string(engine::kNoCertificateGiven)},
  };
  const auto factory = engineSessions();
  for (const auto& c : cases) {
    const auto before = overlay::goRuntime().goroutines;
    auto started = factory(c.settings, std::make_shared<FailureSignal>());
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_TRUE(started.error().message().starts_with(c.error)) << c.what << ": " << started.error().message();
    EXPECT_TRUE(eventually([&] { return overlay::goRuntime().goroutines <= before; }, 10s))
        << c.what << ": the node's goroutines are still there";
  }
}

TEST(EngineSessions, TheRunReachesTheNodesPeersUntilTheSessionCloses) {
  auto started = engineSessions()(settings({"tcp://127.0.0.1:9?password=secret", "tls://127.0.0.1:9"}), std::make_shared<FailureSignal>());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto session = *started;

  const auto peers = session->TrafficNow().peers;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].uri, "tcp://127.0.0.1:9");  // no query: it may hold secrets
  EXPECT_EQ(peers[1].uri, "tls://127.0.0.1:9");
  for (const auto& p : peers) EXPECT_FALSE(p.up) << p.uri;
  session->RetryPeers();

  session->Close();
  EXPECT_TRUE(session->TrafficNow().peers.empty());
  session->RetryPeers();  // closed: nothing happens
  EXPECT_NE(session->Diagnostics().find("\nGo: heap="), std::string::npos);
}

}  // namespace
}  // namespace vardel::client
