// Doubles of the system tables the Windows tunnel writes, which Wine lacks
// (route, address and interface writes, GetBestRoute2, WFP, netsh), written
// from the documented behaviour: a route table keyed by destination,
// prefix, interface and next hop (5010 on a duplicate create, lifetimes
// that expire on a clock the test moves, longest prefix then metric for
// the best route), unicast-address and interface tables, a WFP engine that
// keeps each session's filters until its handle is closed, and a netsh.exe
// of ours (tests/windows/support/fake_netsh.cpp) that records its
// arguments. Every table can be read back, so a test can check that a run
// left nothing behind. One recording system per process: the tables are
// reached through plain function pointers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/run/platform.h"
#include "windows/tunnel/configure_windows.h"

namespace vardel::tunnel::testing {

struct RecordedFilter {
  std::string name;
  GUID layer;
  std::uint32_t weightType;
  std::uint32_t action;
  GUID subLayer;
  std::uint64_t weight;  // the FWP_UINT8 range, or the FWP_UINT64 value read at the call
  std::uint32_t flags;
  std::vector<wfpCondition> conditions;  // as given; values that pointed elsewhere are copied in `luids`
  std::vector<std::uint64_t> luids;      // the FWP_UINT64 condition values, read at the call
  HANDLE engine;
  std::uint64_t id;
  // Each condition as "field=value" ("field!=value", "field&value" for
  // flags all set), read at the call: local-port, remote-port, protocol
  // and flags as numbers, local-interface as the LUID in decimal,
  // remote-address as an address or prefix (192.0.2.1, 10.0.0.0/8,
  // 2001:db8::1, fe80::/10), app-id as the text of the ID.
  std::vector<std::string> terms;
};

struct RecordedSubLayer {
  GUID key;
  std::string name;
  std::uint32_t flags;
  std::uint16_t weight;
  HANDLE engine;
};

struct RecordedSession {
  std::string name;
  std::uint32_t flags;
  std::uint32_t authnService;
};

class RecordingSystem {
 public:
  static RecordingSystem& get();

  // The tables that lead here, and netsh.exe from `netshFolder`.
  System system(const std::filesystem::path& netshFolder);

  // Forgets everything and fails nothing.
  void reset();

  // --- the route table ---
  void addRoute(const RouteRow& row);  // a route somebody else made
  std::vector<RouteRow> routes();      // expired ones dropped first
  void advance(std::uint32_t seconds); // the table's clock
  // GetIpForwardEntry2 answers the lifetime left. SetIpForwardEntry2
  // restarts the lifetimes it writes unless this is false; then the route
  // ends when its create said, however often it is written.
  bool writesRestartLifetimes = true;
  // --- the adapter's interface (unicast addresses and interface rows) ---
  // IPv4 and IPv6 rows (IPv4 only once IPv6 is switched off), with
  // duplicate address detection on. An address created while it is on
  // stays tentative; an address or route of a family the interface has no
  // row of fails with ERROR_NOT_FOUND.
  void addInterface(std::uint64_t luid, std::uint32_t index);
  // As DisabledComponents=0xFF does: no interface has an IPv6 row, from now
  // on too.
  void switchOffIPv6();
  std::vector<UnicastAddressRow> addresses();
  std::optional<InterfaceRow> interfaceRow(std::uint64_t luid, std::uint16_t family);
  // --- WFP ---
  // A filter in a sublayer nobody added fails as the engine's does, and
  // the session's sublayers go with it like its filters.
  std::vector<RecordedFilter> filters();
  std::vector<RecordedSubLayer> subLayers();
  std::vector<RecordedSession> sessions();
  int openEngines();
  // FwpmGetAppIdFromFileName0 gives the file name lower-cased, with
  // \device\harddiskvolume1 in place of the drive (as the system gives
  // the NT path); these are the IDs not freed yet.
  int openAppIds();
  // --- DnsFlushResolverCache calls ---
  int flushes();
  // --- change notifications (NotifyRouteChange2, NotifyIpInterfaceChange) ---
  struct Registration {
    HANDLE handle;
    bool route;                         // else an interface registration
    std::uint16_t family;
    RouteChangeCallback onRoute;        // when `route`
    InterfaceChangeCallback onInterface;  // otherwise
    void* context;
  };
  // Those not cancelled yet.
  std::vector<Registration> registrations();
  // Calls back every route (interface) registration about `row` (the
  // interface `luid`) on this thread, as the system's notification thread
  // would; returns how many were called. CancelMibChangeNotify2 waits for
  // these calls, as the system's does.
  int fireRouteChange(const RouteRow& row);
  int fireInterfaceChange(std::uint64_t luid);
  // GetIpForwardTable2 tables not freed yet.
  int openTables();

  // The n-th call (1-based, counted from now) of `function` answers `code`
  // (for the interface reads too). Names are the system's function names.
  void failCall(const std::string& function, int nth, DWORD code);
  // Every call, in order, by function name, with the notes of other doubles
  // (an adapter's close, a session's) among them.
  std::vector<std::string> calls();
  void note(const std::string& entry);
  // The adapter went: its addresses and interface rows go with it.
  void removeInterface(std::uint64_t luid);

  // Internal: the thunks' shared entry.
  std::optional<DWORD> fault(const std::string& function);
  std::mutex mu;
  struct Route {
    RouteRow row;
    std::uint64_t expiresAt;  // ~0 when never
  };
  std::vector<Route> routeTable;
  std::vector<UnicastAddressRow> addressTable;
  std::map<std::uint64_t, std::uint32_t> interfaces;
  std::map<std::pair<std::uint64_t, std::uint16_t>, InterfaceRow> interfaceRows;
  std::vector<RecordedFilter> filterTable;
  std::vector<RecordedSubLayer> subLayerTable;
  std::vector<RecordedSession> sessionTable;
  std::vector<HANDLE> engines;
  std::uint64_t now = 0;
  bool ipv6 = true;
  int flushCount = 0;
  std::uintptr_t nextEngine = 0x1000;
  std::uint64_t nextFilterId = 1;
  int appIdsOut = 0;
  std::vector<Registration> registrationTable;
  std::map<HANDLE, int> callbacksRunning;
  std::condition_variable callbacksDone;
  std::uintptr_t nextNotification = 0x5000;
  int tablesOut = 0;
  std::map<std::string, int> callCounts;
  std::map<std::string, std::map<int, DWORD>> faults;
  std::vector<std::string> callLog;
  void expire();
};

// The fake netsh.exe's folder under `root`: its log ("netsh.log", one line
// per run, the arguments separated by blanks) and its behaviour
// ("netsh.mode": "ok", "fail" prints "Element not found." and exits 1, "hang"
// waits until killed, "noipv6" fails the ipv6 commands as a machine with
// IPv6 switched off does).
struct FakeNetsh {
  std::filesystem::path folder;
  // Copies the fake (by default the one built beside this program, in
  // fake_netsh/netsh.exe) into `root`/system32.
  static FakeNetsh install(const std::filesystem::path& root, std::filesystem::path fake = {});
  void mode(const std::string& m) const;
  std::vector<std::string> runs() const;
  // Each run from now on says whether `handle` (a signalled event of this
  // process) is open in it: "yes" or "no", one line per run.
  void probe(HANDLE handle) const;
  std::vector<std::string> inherited() const;
};

// The adapter for runs over the recording tables: reads block until Close;
// writes are taken and dropped. Closing it removes its interface, as the
// adapter's end does on Windows.
class RecordingAdapter final : public run::Device {
 public:
  explicit RecordingAdapter(std::uint64_t luid) : luid_(luid) {}
  std::string name() const override { return "Vardel"; }
  std::uint64_t luid() const override { return luid_; }
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return fail("closed");
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    RecordingSystem::get().removeInterface(luid_);
    RecordingSystem::get().note("adapter.Close");
  }

 private:
  const std::uint64_t luid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // mu_
};

}  // namespace vardel::tunnel::testing
