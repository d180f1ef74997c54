// The reconnect with the desktop program's kept node on the namespace test
// network: from the session factory's call to a probe through the proxy
// done (what of "Подключено" the overlay node decides), for
// sessions on a node of their own (a cold start with the same seed each
// time, the node closed in between) and for sessions on the node that the
// last one left to the keeper (the reconnect within the minute). Rounds
// alternate between the two, so both see the same machine load.
//
// Run as root inside the client namespace of a running test network:
//   VARDEL_NETNS_PREFIX=vdlo- bash scripts/testnet.sh up
//   set -a; . "$(VARDEL_NETNS_PREFIX=vdlo- bash scripts/testnet.sh env)"; set +a
//   ip netns exec "$VDL_NS_CLIENT" build/linux/bench/reconnect_testnet_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/sessions.h"
#include "tests/integration/engine/testnet_support.h"

using namespace vardel;
using namespace vardel::testnet;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s n=%zu  min %7.1f  median %7.1f  max %7.1f ms\n", what, v.size(), v.front(), v[v.size() / 2],
              v.back());
}

// One connect: the session made and probed; its time, or a negative one on
// failure (said on stderr).
double connectOnce(const run::SessionFactory& factory, const std::string& settings) {
  const auto t0 = Clock::now();
  auto s = factory(settings, std::make_shared<FailureSignal>());
  if (!s) {
    std::fprintf(stderr, "session: %s\n", s.error().message().c_str());
    return -1;
  }
  auto probed = (*s)->Probe();
  const double took = ms(Clock::now() - t0);
  (*s)->Close();
  if (!probed) {
    std::fprintf(stderr, "probe: %s\n", probed.error().message().c_str());
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (!available()) {
    std::fprintf(stderr, "run as root inside the test network's client namespace (see the head of this file)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int port = std::stoi(env("VDL_PROXY_PORT"));
  const auto cold = client::engineSessions(options());
  auto keeper = std::make_shared<client::NodeKeeper>();
  const auto kept = client::engineSessions(options(), keeper);
  const auto coldSettings = settings(env("VDL_PEER_TCP"), port, seed(40));
  const auto keptSettings = settings(env("VDL_PEER_TCP"), port, seed(41));

  // The kept node's own first start is a cold one; it is not counted.
  if (connectOnce(kept, keptSettings) < 0 || !keeper->keep({})) return 1;
  std::vector<double> coldTimes, keptTimes;
  for (int i = 0; i < rounds; ++i) {
    const double c = connectOnce(cold, coldSettings);
    const double k = connectOnce(kept, keptSettings);
    if (c < 0 || k < 0 || !keeper->keep({})) return 1;
    std::printf("round %2d: cold start %7.1f ms, on the kept node %7.1f ms\n", i + 1, c, k);
    coldTimes.push_back(c);
    keptTimes.push_back(k);
  }
  report("session and probe, cold start", coldTimes);
  report("session and probe, on the kept node", keptTimes);
  return 0;
}
