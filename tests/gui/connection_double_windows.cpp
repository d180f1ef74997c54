// Vardel-test.exe's connection: the shared run sequence over a platform and
// a session that only record (no adapter, no routes, no network), so that
// the window's whole connect flow runs under Wine. The profile's name picks
// the session's behaviour:
//   "fail…"  the proxy probe fails;
//   "flood…" 200 reports pile up while the interface thread is held, then
//            the run ends: the end step must still reach the window;
//   others   the probe succeeds and the run stays connected, reporting
//            every 300 ms, until it is cancelled.
// Each run's end and its journal are appended to vardel-test-runs.txt in
// the temporary folder, for the driver to read.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/unit/run/fake_platform.h"
#include "windows/app/connection_windows.h"
#include "windows/app/main_windows.h"

namespace vardel::app {

namespace {

using namespace std::chrono_literals;
using run::testing::FakePlatform;
using run::testing::Journal;
using run::testing::ProbeMode;

// A session whose diagnostics count the times they were read.
class CountingSession final : public run::Session {
 public:
  CountingSession(Journal& j, ProbeMode mode, const run::testing::Faults& faults) : inner_(j, mode, faults) {}
  std::string Address() const override { return inner_.Address(); }
  Status Probe() override { return inner_.Probe(); }
  Status AttachDevice(std::unique_ptr<PacketDevice> device) override {
    return inner_.AttachDevice(std::move(device));
  }
  std::string Diagnostics() const override { return "reads=" + std::to_string(++reads_); }
  void Close() override { inner_.Close(); }

 private:
  run::testing::FakeSession inner_;
  mutable std::atomic<int> reads_{0};
};

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds the interface thread while 200 reports are queued behind it, and
// lets it go once the run's end step waits in the queue too.
Status flood(const run::StatusFunc& status) {
  static std::atomic<bool> held{false};
  held = false;
  post([] {
    held = true;
    waitUntil([] { return uiQueue().holdsFinal(); }, 20000ms);
  });
  if (!waitUntil([] { return held.load(); }, 10000ms)) return fail("the interface thread was never held");
  for (int i = 1; i <= 200; ++i) status({std::string(run::kConnected), true, "flood " + std::to_string(i)});
  return {};
}

}  // namespace

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile) {
  if (startsWith(profile.Name, "flood")) return flood(status);
  FakePlatform platform;
  const ProbeMode mode = startsWith(profile.Name, "fail") ? ProbeMode::Fail : ProbeMode::Ok;
  run::Config config;
  config.seed = seed;
  config.profile = profile;
  config.reportEvery = 300ms;
  config.refreshEvery = 1h;
  config.newSession = [&platform, mode](const std::string&) -> Result<std::shared_ptr<run::Session>> {
    return std::shared_ptr<run::Session>(std::make_shared<CountingSession>(platform.journal, mode, platform.faults));
  };
  Status result = run::Run(ctx, platform, status, config);
  std::ofstream trace(std::filesystem::temp_directory_path() / "vardel-test-runs.txt", std::ios::app);
  trace << "end " << profile.Name << (result ? " ok" : " error") << (ctx->done() ? " cancelled" : "") << ":";
  for (const auto& entry : platform.journal.entries()) trace << " " << entry << ";";
  trace << "\n";
  return result;
}

}  // namespace vardel::app
