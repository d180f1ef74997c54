// The session on the namespace test network: the time from NewSession to
// the first tunnel through the proxy per peer scheme (a restart with the
// same seed each time, as the program does), and the latency of one DNS
// query through the TUN, cold (no DoH connection yet: a tunnel and a TLS
// handshake come first) and warm (the kept connection).
//
// Run as root inside the client namespace of a running test network:
//   VARDEL_NETNS_PREFIX=vdlb- bash scripts/testnet.sh up
//   set -a; . "$(VARDEL_NETNS_PREFIX=vdlb- bash scripts/testnet.sh env)"; set +a
//   ip netns exec "$VDL_NS_CLIENT" build/linux/bench/engine_testnet_bench [samples]
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/engine/testnet_support.h"

using namespace vardel;
using namespace vardel::testnet;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-28s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-28s n=%zu  min %8.1f  median %8.1f  max %8.1f ms\n", what, v.size(), v.front(), v[v.size() / 2],
              v.back());
}

// One query over UDP to the namespace's resolver (routed into the TUN);
// the time until its answer, or nothing.
std::optional<Clock::duration> query(std::uint16_t id) {
  auto sock = KernelSocket::connect(env("VDL_CLIENT_RESOLVER"), 53, SOCK_DGRAM, 10s);
  if (!sock.ok()) return std::nullopt;
  const auto start = Clock::now();
  if (!sock.send(dnsQuery(id, env("VDL_WEB_NAME"), 1))) return std::nullopt;
  std::string answer;
  if (sock.recvSome(answer) < 12) return std::nullopt;
  if (static_cast<std::uint8_t>(answer[0]) != id >> 8 || static_cast<std::uint8_t>(answer[1]) != (id & 0xff))
    return std::nullopt;
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (!available()) {
    std::fprintf(stderr, "run as root inside the client namespace of a test network (see the file's head)\n");
    return 2;
  }
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int port = std::stoi(env("VDL_PROXY_PORT"));

  struct Scheme {
    const char* name;
    const char* variable;
  } schemes[] = {{"tcp", "VDL_PEER_TCP"}, {"tls", "VDL_PEER_TLS"}, {"quic", "VDL_PEER_QUIC"}};
  int seedNumber = 100;
  for (const auto& scheme : schemes) {
    std::vector<double> times;
    ++seedNumber;
    for (int i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      auto s = engine::Session::NewSession(settings(env(scheme.variable), port, seed(seedNumber)), options());
      if (!s) {
        std::fprintf(stderr, "NewSession: %s\n", s.error().message().c_str());
        return 1;
      }
      if (waitForPath(**s)) times.push_back(ms(Clock::now() - start));
      (*s)->Close();
    }
    report((std::string("first dial, ") + scheme.name + " peer").c_str(), times);
  }

  std::string error;
  auto t = TunSession::start(settings(env("VDL_PEER_TCP"), port, seed(200)), options(), error);
  if (!t) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<double> cold, warm;
  std::uint16_t id = 1;
  for (int i = 0; i < samples; ++i) {
    engine::SessionInternals::http(**t)->CloseIdleConnections();
    std::this_thread::sleep_for(200ms);  // the dropped connection is gone
    if (auto d = query(id++)) cold.push_back(ms(*d));
    for (int j = 0; j < 4; ++j) {
      if (auto d = query(id++)) warm.push_back(ms(*d));
    }
  }
  report("DNS through the TUN, cold", cold);
  report("DNS through the TUN, warm", warm);
  std::printf("%s\n", (*t)->Diagnostics().c_str());
  return 0;
}
