// Vardel-e2e.exe's one addition to the program: at start-up it points the
// Windows tunnel's test hooks at doubles, so that the product's own run
// (tunnel::Run: driver step, engine, lwIP, relay, overlay node, Windows
// platform) carries real traffic: the driver step provisions our wintun.dll
// double (whose socket bridge carries the packets to a TUN on Linux), the
// system tables are the recording ones with the fake netsh, and the
// sessions use the test network's endpoints. What the doubles hold is
// written to "records.txt" whenever it changes, for the Linux bridge
// (routes, addresses and DNS servers to give its TUN) and for the test
// (every table empty again). Set from the environment, read by this test
// build only:
//   VARDEL_E2E_DIR         folder for the records, the fake netsh, the data
//   VARDEL_E2E_GATEWAY4/6  the machine's default gateways (the peers' way)
//   VARDEL_RESOLVER, VARDEL_PROBE_HOST, VARDEL_CA_FILE   as for vardel-linux
#include <windows.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "client/sessions.h"
#include "core/engine/session.h"
#include "driver/download.h"
#include "tests/support/zip_writer.h"
#include "tests/windows/support/recording_system.h"
#include "tests/windows/wintun_double/wintun_double.h"
#include "windows/tunnel/platform_windows.h"
#include "tests/windows/support/folder_double.h"
#include "windows/tunnel/session_windows.h"
#include "windows/tunnel/test_hooks_windows.h"

namespace vardel::app {

namespace {

namespace fs = std::filesystem;
using tunnel::testing::FakeNetsh;
using tunnel::testing::RecordingSystem;

std::optional<std::string> env(const char* name) {
  char value[4096];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  if (n == 0 || n >= sizeof value) return std::nullopt;
  return std::string(value, n);
}

fs::path utf8Path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

fs::path exeFolder() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text(const tunnel::SocketAddress& s) {
  namespace ip = boost::asio::ip;
  if (s.family == tunnel::kFamilyV4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), s.rest, 4);
    return ip::address_v4(b).to_string();
  }
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), s.rest + 4, 16);
  return ip::address_v6(b).to_string();
}

// A physical default route, as the machine has it, for the peers' bypasses.
tunnel::RouteRow physicalDefault(const std::string& gateway) {
  const auto address = boost::asio::ip::make_address(gateway);
  tunnel::RouteRow row{};
  row.InterfaceLuid = 0x0006000000000002;
  row.InterfaceIndex = 3;
  row.DestinationPrefix.prefix.family = address.is_v4() ? tunnel::kFamilyV4 : tunnel::kFamilyV6;
  row.NextHop = tunnel::socketIP(address);
  row.ValidLifetime = row.PreferredLifetime = 0xffffffff;
  row.Metric = 25;
  row.Protocol = 2;
  return row;
}

struct E2E {
  fs::path dir;
  FakeNetsh netsh;
  tunnel::System system;
  std::mutex mu;  // the adapter's, set on the run's thread
  std::unique_ptr<WintunDouble> wintun;  // pins the provisioned double: its counters outlive the device
  std::uint64_t adapterLuid = 0;
  std::uint32_t nextIndex = 101;
};

E2E& e2e() {
  static E2E state;
  return state;
}

std::string records() {
  E2E& t = e2e();
  RecordingSystem& rec = RecordingSystem::get();
  std::uint64_t luid = 0;
  const WintunDouble* wintun = nullptr;
  {
    std::lock_guard lock(t.mu);
    luid = t.adapterLuid;
    wintun = t.wintun.get();
  }
  // The adapter's end takes its addresses and interface rows with it.
  if (luid != 0 && wintun && wintun->counts().openAdapters == 0) rec.removeInterface(luid);
  std::ostringstream out;
  for (const auto& r : rec.routes()) {
    out << "route " << text(r.DestinationPrefix.prefix) << "/" << int(r.DestinationPrefix.length) << " "
        << (luid != 0 && r.InterfaceLuid == luid ? "adapter" : "other") << " "
        << text(r.NextHop) << "\n";
  }
  for (const auto& a : rec.addresses()) {
    out << "address " << text(a.Address) << "/" << int(a.OnLinkPrefixLength) << "\n";
  }
  for (const auto& line : t.netsh.runs()) out << "netsh " << line << "\n";
  int rows = 0;
  for (const std::uint16_t family : {tunnel::kFamilyV4, tunnel::kFamilyV6}) {
    if (luid != 0 && rec.interfaceRow(luid, family)) ++rows;
  }
  out << "interface-rows " << rows << "\n";
  out << "filters " << rec.filters().size() << "\n";
  out << "engines " << rec.openEngines() << "\n";
  out << "flushes " << rec.flushes() << "\n";
  if (wintun) {
    const auto c = wintun->counts();
    out << "wintun adapters " << c.openAdapters << " sessions " << c.openSessions << " started "
        << c.sessionsStarted << " held " << c.heldPackets << " unsent " << c.unsentPackets << " after-end "
        << c.afterEnd << " unknown " << c.unknown << "\n";
  }
  return out.str();
}

// Whole or not at all: the reader polls the file.
void writeRecords(const std::string& text) {
  const fs::path dir = e2e().dir, file = dir / "records.txt", part = dir / "records.part";
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f << text;
  }
  MoveFileExW(part.wstring().c_str(), file.wstring().c_str(), MOVEFILE_REPLACE_EXISTING);
}

void keepRecords() {
  std::string last;
  for (;;) {
    std::string now = records();
    if (now != last) writeRecords(last = std::move(now));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The engine's sessions with the test network's endpoints and its CA, on
// the program's kept node as in Vardel.exe.
run::SessionFactory testSessions() {
  engine::SessionOptions options;
  if (auto v = env("VARDEL_RESOLVER")) options.resolver = *v;
  if (auto v = env("VARDEL_PROBE_HOST")) options.probeHost = *v;
  std::string roots;
  if (auto v = env("VARDEL_CA_FILE")) roots = readFile(fs::path(*v));
  auto engine = client::engineSessions(options, tunnel::nodeKeeper());
  return [engine, roots](const std::string& settings, FailureSignalPtr failures) -> Result<std::shared_ptr<run::Session>> {
    if (roots.empty()) return engine(settings, std::move(failures));
    auto o = boost::json::parse(settings).as_object();
    o["certificates"] = roots;
    return engine(boost::json::serialize(o), std::move(failures));
  };
}

Status install() {
  E2E& t = e2e();
  auto dir = env("VARDEL_E2E_DIR");
  if (!dir) return fail("VARDEL_E2E_DIR is not set");
  t.dir = fs::path(*dir);
  std::error_code ec;
  fs::create_directories(t.dir, ec);

  RecordingSystem& rec = RecordingSystem::get();
  rec.reset();
  t.netsh = FakeNetsh::install(t.dir, exeFolder() / "fake_netsh" / "netsh.exe");
  t.system = rec.system(t.netsh.folder);
  for (const char* name : {"VARDEL_E2E_GATEWAY4", "VARDEL_E2E_GATEWAY6"}) {
    if (auto gw = env(name)) rec.addRoute(physicalDefault(*gw));
  }

  const std::string library = readFile(exeFolder() / "wintun-double" / "wintun.dll");
  if (library.empty()) return fail("wintun-double\\wintun.dll is missing beside the program");
  const std::string archive =
      vardel::testing::makeZip({{"wintun/LICENSE.txt", "test double"}, {"wintun/bin/amd64/wintun.dll", library}});

  auto& hooks = tunnel::testHooks();
  hooks.driver = driver::Options{};
  hooks.driver->builtIn = archive;
  hooks.driver->digest = vardel::driver::sha256Hex(archive);
  hooks.driver->folders = &vardel::testing::FolderDouble::get().calls();  // Wine keeps no folder security
  const auto data = (t.dir / "data").u8string();
  hooks.driverRoot = std::string(data.begin(), data.end());
  hooks.system = &t.system;
  hooks.sessions = testSessions();
  hooks.openDevice = [](const std::string& path, std::string_view digest) -> Result<std::shared_ptr<run::Device>> {
    E2E& t = e2e();
    {
      std::lock_guard lock(t.mu);
      if (!t.wintun) t.wintun = std::make_unique<WintunDouble>(utf8Path(path).wstring());
    }
    auto device = tunnel::wintunDevices()(path, digest);
    if (!device) return device;
    std::lock_guard lock(t.mu);
    t.adapterLuid = (*device)->luid();
    RecordingSystem::get().addInterface(t.adapterLuid, t.nextIndex++);
    return device;
  };
  std::thread(keepRecords).detach();
  return {};
}

// Before the window: a test build that cannot set up says so and stops.
const bool installed = [] {
  if (auto ok = install(); !ok) {
    MessageBoxW(nullptr, utf8Path(ok.error().message()).wstring().c_str(), L"Vardel-e2e", MB_ICONERROR);
    ExitProcess(2);
  }
  return true;
}();

}  // namespace
}  // namespace vardel::app
