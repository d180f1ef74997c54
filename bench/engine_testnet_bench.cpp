// The session on the namespace test network: the time from startSession to
// the first tunnel through the proxy per peer scheme (a restart with the
// same seed each time, as the program does), with when the node reached each
// step on the way (peer link up, a lookup can leave, path to the proxy
// known, encrypted session, first packet back on the overlay stack), and the
// latency of one DNS query through the TUN, cold (no DoH connection yet: a
// tunnel and a TLS handshake come first) and warm (the kept connection).
//
// Run as root inside the client namespace of a running test network:
//   VARDEL_NETNS_PREFIX=vdlb- bash scripts/testnet.sh up
//   set -a; . "$(VARDEL_NETNS_PREFIX=vdlb- bash scripts/testnet.sh env)"; set +a
//   ip netns exec "$VDL_NS_CLIENT" build/linux/bench/engine_testnet_bench [samples] [-v]
// -v prints every start's steps.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/sessions.h"
#include "tests/integration/engine/testnet_support.h"
#include "tests/support/session_internals.h"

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
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * v.size())) - 1)]; };
  std::printf("%-28s n=%zu  min %8.1f  median %8.1f  p90 %8.1f  max %8.1f ms\n", what, v.size(), v.front(),
              at(0.5), at(0.9), v.back());
}

// When each step towards the proxy was first seen, in ms after startSession
// began (negative: not seen).
struct Steps {
  double peerUp = -1, lookupReady = -1, pathKnown = -1, session = -1, firstIn = -1;
};

// Samples the session's node and overlay stack every 2 ms until stopped.
class StepWatch {
 public:
  StepWatch(engine::Session& s, Clock::time_point start, std::array<std::uint8_t, 16> proxy)
      : thread_([this, &s, start, proxy] {
          auto& node = engine::SessionInternals::node(s);
          const auto& stack = engine::SessionInternals::overlay(s);
          const auto mark = [&](double& step, bool now) {
            if (now && step < 0) step = ms(Clock::now() - start);
          };
          while (!stop_.load()) {
            const auto r = node.Route(proxy);
            mark(steps_.peerUp, r.peerUp);
            mark(steps_.lookupReady, r.lookupReady);
            mark(steps_.pathKnown, r.pathKnown);
            mark(steps_.session, r.session);
            mark(steps_.firstIn, stack.received() > 0);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  Steps stop() {
    stop_.store(true);
    thread_.join();
    return steps_;
  }

 private:
  std::atomic<bool> stop_{false};
  Steps steps_;
  std::thread thread_;
};

std::array<std::uint8_t, 16> proxyAddress() {
  const auto b = boost::asio::ip::make_address_v6(env("VDL_PROXY_HOST")).to_bytes();
  std::array<std::uint8_t, 16> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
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
  const bool verbose = argc > 2 && std::strcmp(argv[2], "-v") == 0;
  const int port = std::stoi(env("VDL_PROXY_PORT"));
  const auto proxy = proxyAddress();

  struct Scheme {
    const char* name;
    const char* variable;
  } schemes[] = {{"tcp", "VDL_PEER_TCP"}, {"tls", "VDL_PEER_TLS"}, {"quic", "VDL_PEER_QUIC"}};
  int seedNumber = 100;
  for (const auto& scheme : schemes) {
    std::vector<double> times, peerUp, lookupReady, pathKnown, session, firstIn;
    ++seedNumber;
    for (int i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      auto s = client::startSession(settings(env(scheme.variable), port, seed(seedNumber)), options());
      if (!s) {
        std::fprintf(stderr, "startSession: %s\n", s.error().message().c_str());
        return 1;
      }
      StepWatch watch(**s, start, proxy);
      const bool reached = waitForPath(**s).has_value();
      const double total = ms(Clock::now() - start);
      const Steps st = watch.stop();
      if (reached) times.push_back(total);
      for (auto [v, x] : {std::pair{&peerUp, st.peerUp}, {&lookupReady, st.lookupReady}, {&pathKnown, st.pathKnown},
                          {&session, st.session}, {&firstIn, st.firstIn}}) {
        if (x >= 0) v->push_back(x);
      }
      if (verbose || total > 5000) {
        std::printf("  %s #%d: peer up %.0f, lookup ready %.0f, path %.0f, session %.0f, first packet in %.0f, "
                    "tunnel %.0f ms%s\n",
                    scheme.name, i, st.peerUp, st.lookupReady, st.pathKnown, st.session, st.firstIn, total,
                    reached ? "" : " (none)");
        std::fflush(stdout);
      }
      (*s)->Close();
    }
    const std::string name = scheme.name;
    report(("first dial, " + name + " peer").c_str(), times);
    report(("  peer link up, " + name).c_str(), peerUp);
    report(("  lookup can leave, " + name).c_str(), lookupReady);
    report(("  path to proxy, " + name).c_str(), pathKnown);
    report(("  session with proxy, " + name).c_str(), session);
    report(("  first packet in, " + name).c_str(), firstIn);
    std::fflush(stdout);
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
