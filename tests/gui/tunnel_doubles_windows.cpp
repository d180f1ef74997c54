// Vardel-test.exe's one addition to the program: at start-up it points the
// Windows tunnel's test hooks at doubles, so that the window's whole connect
// flow runs under Wine with no adapter, no route or filter writes and no
// network: a built-in driver archive, the recording system tables with the
// fake netsh, an adapter double, and a session whose probe succeeds. The
// profile's port picks the session's behaviour:
//   1081  the probe fails;
//   1082  while the probe runs, 200 reports wait in the interface queue
//         behind a held interface thread; then the probe fails, and the
//         run's end step must still reach the window;
//   1083  the probe fails with a long message, wider than the window;
//   1084  the connection drops 1.5 s after it is made; the first attempt
//         after the drop fails its probe, the next one stays connected;
//   other the probe succeeds and the run stays connected until cancelled.
// The start at logon runs a fake schtasks.exe in vardel-gui-schtasks in the
// temporary folder, which logs its arguments there and keeps a copy of the
// task's definition.
// Start-up: the system DPI reads 96 (the window's own DPI must win), and
// VARDEL_TEST_UNELEVATED makes the token read unelevated.
// Every system call so far is kept in vardel-test-runs.txt in the temporary
// folder (rewritten whole as calls come), for the driver script.
#include <windows.h>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "driver/download.h"
#include "tests/support/zip_writer.h"
#include "tests/windows/support/recording_system.h"
#include "windows/app/main_windows.h"
#include "tests/windows/support/folder_double.h"
#include "windows/tunnel/test_hooks_windows.h"

namespace vardel::app {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::RecordingAdapter;
using tunnel::testing::RecordingSystem;
namespace fs = std::filesystem;

constexpr std::uint64_t kAdapterLuid = 0x0123000000000001;
constexpr std::uint32_t kAdapterIndex = 42;
constexpr std::uint64_t kPhysicalLuid = 0x0006000000000002;
constexpr std::uint32_t kPhysicalIndex = 3;

// A default route on the physical interface, as the machine has it.
tunnel::RouteRow physicalDefault(const char* gateway) {
  const auto address = boost::asio::ip::make_address(gateway);
  tunnel::RouteRow row{};
  row.InterfaceLuid = kPhysicalLuid;
  row.InterfaceIndex = kPhysicalIndex;
  row.DestinationPrefix.prefix = tunnel::SocketAddress{};
  row.DestinationPrefix.prefix.family = address.is_v4() ? tunnel::kFamilyV4 : tunnel::kFamilyV6;
  row.NextHop = tunnel::socketIP(address);
  row.ValidLifetime = row.PreferredLifetime = 0xffffffff;
  row.Metric = 25;
  row.Protocol = 2;
  return row;
}

// Waits on a condition with a bound.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}


enum class Mode { Connect, FailProbe, Flood, FailLong, Drop };

// Holds the interface thread while 200 report entries are queued behind it,
// and lets it go once the run's end step waits in the queue too.
Status flood() {
  static std::atomic<bool> held{false};
  held = false;
  post([] {
    held = true;
    waitUntil([] { return uiQueue().holdsFinal(); }, 30000ms);
  });
  if (!waitUntil([] { return held.load(); }, 10000ms)) return fail("the interface thread was never held");
  for (int i = 0; i < 200; ++i) post([] {});
  return fail("прокси недоступен: flood");
}

class Session final : public run::Session, public std::enable_shared_from_this<Session> {
 public:
  Session(Mode mode, FailureSignalPtr failures) : mode_(mode), failures_(std::move(failures)) {}
  std::string Address() const override { return "200:db8::5"; }
  Status Probe() override {
    if (mode_ == Mode::FailProbe) return fail("прокси недоступен: probe HTTP 502");
    if (mode_ == Mode::Flood) return flood();
    if (mode_ == Mode::FailLong) {
      return fail("не удалось скачать Wintun: не удалось соединиться с www.wintun.net: узел не найден, проверьте "
                  "подключение к интернету\nвторая строка");
    }
    return {};
  }
  Status AttachDevice(std::unique_ptr<PacketDevice> device) override {
    device_ = std::move(device);
    if (mode_ == Mode::Drop) {
      // The overlay node stops a moment after the connection is made.
      std::thread([weak = weak_from_this()] {
        std::this_thread::sleep_for(1500ms);
        if (auto self = weak.lock()) self->failures_->report(Error("Yggdrasil: read: node stopped"));
      }).detach();
    }
    return {};
  }
  // Counts its reads, so that repeated reports show.
  std::string Diagnostics() const override { return "reads=" + std::to_string(++reads_); }
  // Three peers, two of them up, whose links move 2,4 МБ/с down and
  // 180 КБ/с up since the session began.
  run::Traffic TrafficNow() const override {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - born_).count();
    const auto down = static_cast<std::uint64_t>(seconds * 2516582), up = static_cast<std::uint64_t>(seconds * 184320);
    return {up / 2, down / 2,
            {{"quic://192.0.2.3:7003", true, 31400us, down / 4, up / 4},
             {"tcp://192.0.2.2:7001", false, {}, 0, 0},
             {"tls://192.0.2.1:7002", true, 12300us, down - down / 4, up - up / 4}}};
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (device_) device_->Close();
    RecordingSystem::get().note("session.Close");
  }

 private:
  Mode mode_;
  FailureSignalPtr failures_;
  std::unique_ptr<PacketDevice> device_;
  std::mutex mu_;
  bool closed_ = false;
  mutable std::atomic<int> reads_{0};
  const std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
};

Mode modeOf(const std::string& settings) {
  if (settings.find("\"port\":1081") != std::string::npos) return Mode::FailProbe;
  if (settings.find("\"port\":1082") != std::string::npos) return Mode::Flood;
  if (settings.find("\"port\":1083") != std::string::npos) return Mode::FailLong;
  if (settings.find("\"port\":1084") != std::string::npos) {
    static std::atomic<int> made{0};
    switch (made++ % 3) {
      case 0: return Mode::Drop;
      case 1: return Mode::FailProbe;
      default: return Mode::Connect;
    }
  }
  return Mode::Connect;
}

fs::path programFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// Rewrites the calls file whenever calls were added, and once more at exit;
// replaced by a rename, so a reader never sees half a file.
std::mutex traceLock;
std::size_t traced = 0;

void writeTrace() {
  std::lock_guard lock(traceLock);
  const auto calls = RecordingSystem::get().calls();
  if (calls.size() == traced) return;
  const fs::path part = fs::temp_directory_path() / "vardel-test-runs.part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << "run:";
    for (const auto& call : calls) out << " " << call << ";";
    out << "\n";
  }
  std::error_code ignored;
  fs::rename(part, fs::temp_directory_path() / "vardel-test-runs.txt", ignored);
  traced = calls.size();
}

void traceCalls() {
  for (;;) {
    writeTrace();
    std::this_thread::sleep_for(100ms);
  }
}

const bool installed = [] {
  // The machine's main monitor is at 96 DPI whatever Wine's setting: a
  // window that opens at another DPI must take its own.
  startupHooks().systemDpi = [] { return 96u; };
  // With VARDEL_TEST_UNELEVATED set the token reads unelevated, in the
  // relaunched copy too, as on a machine with UAC off.
  startupHooks().elevated = [] { return GetEnvironmentVariableW(L"VARDEL_TEST_UNELEVATED", nullptr, 0) == 0; };
  auto& hooks = tunnel::testHooks();
  const std::string archive = vardel::testing::makeZip(
      {{"wintun/LICENSE.txt", "licence"}, {"wintun/bin/amd64/wintun.dll", "MZ double"}});
  driver::Options driverOptions;
  driverOptions.builtIn = archive;
  driverOptions.digest = vardel::driver::sha256Hex(archive);
  driverOptions.folders = &vardel::testing::FolderDouble::get().calls();  // Wine keeps no folder security
  hooks.driver = driverOptions;
  const fs::path root = fs::temp_directory_path() / ("vardel-gui-" + std::to_string(GetCurrentProcessId()));
  hooks.driverRoot = (root / "data").string();
  auto& rec = RecordingSystem::get();
  rec.reset();
  rec.addRoute(physicalDefault("192.0.2.1"));
  rec.addRoute(physicalDefault("2001:db8::1"));
  const auto netsh = tunnel::testing::FakeNetsh::install(root, programFolder() / ".." / "fake_netsh" / "netsh.exe");
  static const tunnel::System system = rec.system(netsh.folder);
  // The start at logon's schtasks: a fake that logs its arguments in a
  // folder of its own, where the driver script reads them.
  const fs::path schtasks = fs::temp_directory_path() / "vardel-gui-schtasks";
  std::error_code ignored;
  fs::create_directories(schtasks, ignored);
  fs::copy_file(programFolder() / ".." / "fake_schtasks" / "schtasks.exe", schtasks / "schtasks.exe",
                fs::copy_options::overwrite_existing, ignored);
  startupHooks().schtasks = (schtasks / "schtasks.exe").wstring();
  // The task's definition goes to the same data folder as the driver's.
  startupHooks().taskFolder = {(root / "data").wstring(), &vardel::testing::FolderDouble::get().calls()};
  hooks.system = &system;
  hooks.openDevice = [](const std::string&, std::string_view) -> Result<std::shared_ptr<run::Device>> {
    RecordingSystem::get().addInterface(kAdapterLuid, kAdapterIndex);
    return std::shared_ptr<run::Device>(std::make_shared<RecordingAdapter>(kAdapterLuid));
  };
  hooks.sessions = [](const std::string& settings, FailureSignalPtr failures) -> Result<std::shared_ptr<run::Session>> {
    RecordingSystem::get().note("newSession");
    return std::shared_ptr<run::Session>(std::make_shared<Session>(modeOf(settings), std::move(failures)));
  };
  std::thread(traceCalls).detach();
  return true;
}();

struct FinalTrace {
  ~FinalTrace() { writeTrace(); }
} finalTrace;

}  // namespace
}  // namespace vardel::app
