// The control surface of the test double of wintun.dll, shared by the
// double and the tests. A test loads the double's file itself (the same
// module instance that the device then loads) and reaches these functions
// by name: inject packets into the receive ring, take what the device sent,
// make a named Wintun call fail, and read the counters.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

// Wintun entry points, in the order of the counters' calls array.
enum WintunDoubleCall {
  kWintunCreateAdapter,
  kWintunCloseAdapter,
  kWintunStartSession,
  kWintunEndSession,
  kWintunGetReadWaitEvent,
  kWintunReceivePacket,
  kWintunReleaseReceivePacket,
  kWintunAllocateSendPacket,
  kWintunSendPacket,
  kWintunGetAdapterLuid,
  kWintunDeleteDriver,
  kWintunCallCount,
};

struct WintunDoubleCounts {
  LONG64 calls[kWintunCallCount];
  LONG64 adaptersCreated;
  LONG64 sessionsStarted;
  // Left open: adapters not closed, sessions not ended, received packets
  // not released, send slots allocated and not sent.
  LONG64 openAdapters;
  LONG64 openSessions;
  LONG64 heldPackets;
  LONG64 unsentPackets;
  // Calls on a session after it ended, or on an adapter after it closed.
  LONG64 afterEnd;
  // Handles, packets or slots the double never gave out.
  LONG64 unknown;
  // Driver packages removed: WintunDeleteDriver with no adapter open.
  LONG64 driversDeleted;
};

struct WintunDoubleAdapterInfo {
  WCHAR name[128];
  WCHAR tunnelType[128];
  BOOL requestedGuid;
  GUID guid;  // the requested one; zero when none was
  ULONG64 luid;
  DWORD ringCapacity;  // of its newest session; 0 when none started
};

extern "C" {
// Queues a packet in the receive ring of the newest open session; FALSE
// when there is none or its ring is full.
using WintunDoubleInjectFunc = BOOL (*)(const BYTE* packet, DWORD size);
// Takes the oldest packet sent through the newest session, waiting up to
// `timeoutMs`; its size (at most `capacity` bytes copied), or 0 when none.
using WintunDoubleTakeFunc = DWORD (*)(BYTE* buffer, DWORD capacity, DWORD timeoutMs);
// The next call of the named entry point fails with `error`; each call of
// this queues one more failure. FALSE for a name that cannot fail.
using WintunDoubleFailNextFunc = BOOL (*)(const char* function, DWORD error);
using WintunDoubleCountersFunc = void (*)(WintunDoubleCounts* out);
// The newest adapter; FALSE when none was created.
using WintunDoubleLastAdapterFunc = BOOL (*)(WintunDoubleAdapterInfo* out);
// The next call of the named entry point waits on its way in (before it
// does anything) until WintunDoubleLetGo; FALSE while a call is armed or
// parked already.
using WintunDoubleHoldFunc = BOOL (*)(const char* function);
// TRUE once a held call is parked, within `timeoutMs`.
using WintunDoubleWaitHeldFunc = BOOL (*)(DWORD timeoutMs);
// Lets the parked call go on, or disarms the hold.
using WintunDoubleLetGoFunc = void (*)();
// Forgets every adapter, session, queued failure and counter.
using WintunDoubleResetFunc = void (*)();
}

// The double's control surface, loaded from its file.
class WintunDouble {
 public:
  // Loads the file at `path`; check loaded() afterwards.
  explicit WintunDouble(const std::wstring& path) : dll_(LoadLibraryW(path.c_str())) {
    if (dll_ == nullptr) return;
    inject_ = find<WintunDoubleInjectFunc>("WintunDoubleInject");
    take_ = find<WintunDoubleTakeFunc>("WintunDoubleTake");
    failNext_ = find<WintunDoubleFailNextFunc>("WintunDoubleFailNext");
    counters_ = find<WintunDoubleCountersFunc>("WintunDoubleCounters");
    lastAdapter_ = find<WintunDoubleLastAdapterFunc>("WintunDoubleLastAdapter");
    reset_ = find<WintunDoubleResetFunc>("WintunDoubleReset");
    hold_ = find<WintunDoubleHoldFunc>("WintunDoubleHold");
    waitHeld_ = find<WintunDoubleWaitHeldFunc>("WintunDoubleWaitHeld");
    letGo_ = find<WintunDoubleLetGoFunc>("WintunDoubleLetGo");
  }
  ~WintunDouble() {
    if (dll_ != nullptr) FreeLibrary(dll_);
  }
  WintunDouble(const WintunDouble&) = delete;
  WintunDouble& operator=(const WintunDouble&) = delete;

  bool loaded() const {
    return dll_ && inject_ && take_ && failNext_ && counters_ && lastAdapter_ && reset_ && hold_ && waitHeld_ &&
           letGo_;
  }
  bool inject(const std::vector<BYTE>& packet) const {
    return inject_(packet.data(), static_cast<DWORD>(packet.size())) != FALSE;
  }
  std::optional<std::vector<BYTE>> take(DWORD timeoutMs = 5000) const {
    std::vector<BYTE> buffer(0x10000);
    const DWORD n = take_(buffer.data(), static_cast<DWORD>(buffer.size()), timeoutMs);
    if (n == 0) return std::nullopt;
    buffer.resize(n);
    return buffer;
  }
  bool failNext(const char* function, DWORD error) const { return failNext_(function, error) != FALSE; }
  WintunDoubleCounts counts() const {
    WintunDoubleCounts c{};
    counters_(&c);
    return c;
  }
  std::optional<WintunDoubleAdapterInfo> lastAdapter() const {
    WintunDoubleAdapterInfo info{};
    if (!lastAdapter_(&info)) return std::nullopt;
    return info;
  }
  void reset() const { reset_(); }
  bool hold(const char* function) const { return hold_(function) != FALSE; }
  bool waitHeld(DWORD timeoutMs = 5000) const { return waitHeld_(timeoutMs) != FALSE; }
  void letGo() const { letGo_(); }

 private:
  template <class F>
  F find(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }

  HMODULE dll_;
  WintunDoubleInjectFunc inject_ = nullptr;
  WintunDoubleTakeFunc take_ = nullptr;
  WintunDoubleFailNextFunc failNext_ = nullptr;
  WintunDoubleCountersFunc counters_ = nullptr;
  WintunDoubleLastAdapterFunc lastAdapter_ = nullptr;
  WintunDoubleResetFunc reset_ = nullptr;
  WintunDoubleHoldFunc hold_ = nullptr;
  WintunDoubleWaitHeldFunc waitHeld_ = nullptr;
  WintunDoubleLetGoFunc letGo_ = nullptr;
};
