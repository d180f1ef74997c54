// A stand-in for wintun.dll, written from the library's documented
// behaviour: adapters with a name, a tunnel type and a LUID; sessions whose
// ring capacity is a power of two between 128 KiB and 64 MiB; a read-wait
// event that is signalled while received packets wait; ERROR_NO_MORE_ITEMS
// from an empty receive ring and ERROR_BUFFER_OVERFLOW from a full send
// ring. Every entry point is counted, and a call on an ended session or a
// closed adapter is counted instead of crashing, so tests can prove that
// none happens.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/windows/wintun_double/packet_ring.h"
#include "tests/windows/wintun_double/socket_bridge.h"
#include "tests/windows/wintun_double/wintun_double.h"
#include "windows/tunnel/wintun.h"

namespace wintun = vardel::tunnel::wintun;
using vardel::testing::PacketRing;
using vardel::testing::SocketBridge;

// Gives a body to the type that the Wintun interface header only declares, so the exported
// functions work with the same pointer types as their callers. Closing sets a flag and keeps the
// record.
struct vardel::tunnel::wintun::Adapter {
  std::wstring name;
  std::wstring tunnelType;
  bool requestedGuid = false;
  GUID guid{};
  ULONG64 luid = 0;
  bool closed = false;
};

// One started session. Both rings get the full capacity, so traffic in one direction does not use
// up room in the other.
struct vardel::tunnel::wintun::Session {
  explicit Session(Adapter* a, DWORD capacity)
      : adapter(a), capacity(capacity), receive(capacity), send(capacity) {}
  // Not owned: State holds adapters and sessions alike until a reset, so this stays valid even
  // after the adapter is closed.
  Adapter* adapter;
  DWORD capacity;
  bool ended = false;
  HANDLE readEvent = nullptr;  // manual reset: set while receive has packets
  PacketRing receive;
  PacketRing send;
  // Keyed by the address the caller was given, which is all it passes back. An entry left here
  // shows up as a held packet in the counters.
  std::map<const BYTE*, std::vector<BYTE>> held;       // received, not released
  std::map<const BYTE*, std::vector<BYTE>> allocated;  // allocated, not sent
};

namespace {

using Adapter = wintun::Adapter;
using Session = wintun::Session;

// Everything, under one lock; nothing is freed before a reset, so a stale
// handle is recognised rather than followed into freed memory.
struct State {
  std::mutex mu;
  // Used with mu: WintunSendPacket notifies it and WintunDoubleTake waits on it.
  std::condition_variable sent;
  std::vector<std::unique_ptr<Adapter>> adapters;
  std::vector<std::unique_ptr<Session>> sessions;
  std::map<std::string, std::deque<DWORD>> failures;
  LONG64 calls[kWintunCallCount] = {};
  LONG64 afterEnd = 0;
  LONG64 unknown = 0;
  LONG64 driversDeleted = 0;
};

State& state() {
  static State* s = new State();  // outlives every caller, even at unload
  return *s;
}


// One call may be parked on its way in, so that a test can act while a
// Wintun call is in progress.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::string armed;  // the entry point whose next call parks
  bool parked = false;
  bool open = false;
};

// The newest session's bridge, when the environment asks for one.
struct Bridges {
  // WintunStartSession takes this while holding the state lock. Taking the state lock while
  // holding this one would reverse that order and could deadlock.
  std::mutex mu;
  std::map<Session*, std::unique_ptr<SocketBridge>> bySession;
};

Bridges& bridges() {
  static Bridges* b = new Bridges();
  return *b;
}

Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

// Runs before an entry point takes the state lock, so while a call is parked here the control
// functions and other Wintun calls can still get that lock. Clearing armed makes the hold work
// once: a second call of the same name passes straight through.
void passGate(const char* name) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  if (g.armed != name) return;
  g.armed.clear();
  g.parked = true;
  // A previous WintunDoubleLetGo leaves open set, and without this the wait below would return at
  // once.
  g.open = false;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.open; });
  g.parked = false;
}

// Counts the call; true when a queued failure applies (last error set).
bool enter(State& s, WintunDoubleCall call, const char* name) {
  // Counted before the failure check, so a call that is made to fail still shows in the counters.
  ++s.calls[call];
  auto it = s.failures.find(name);
  if (it == s.failures.end() || it->second.empty()) return false;
  // Errors are used up oldest first, one for each call. With 5 and then 8 queued for a name, its
  // first call fails with 5, the second with 8 and the third goes through. This happens before
  // handles are checked, so a forced failure on a stale handle leaves afterEnd and unknown alone.
  SetLastError(it->second.front());
  it->second.pop_front();
  return true;
}

// Compares addresses and never follows the argument, so null or a stray pointer is just counted. A
// closed adapter is still returned; callers must check closed themselves.
Adapter* findAdapter(State& s, Adapter* a) {
  for (auto& p : s.adapters) {
    if (p.get() == a) return a;
  }
  ++s.unknown;
  return nullptr;
}

// A session the caller may still use; counts stale and unknown handles.
Session* liveSession(State& s, Session* session) {
  for (auto& p : s.sessions) {
    if (p.get() != session) continue;
    if (session->ended) {
      ++s.afterEnd;
      return nullptr;
    }
    return session;
  }
  ++s.unknown;
  return nullptr;
}

// May return a session that has ended. WintunDoubleInject refuses such a session, while
// WintunDoubleTake still reads what was sent before the end.
Session* newestSession(State& s) { return s.sessions.empty() ? nullptr : s.sessions.back().get(); }

bool validCapacity(DWORD c) {
  // A power of two shares no bits with the number below it: 0x20000 & 0x1FFFF is 0, but 0x30000 &
  // 0x2FFFF is 0x20000 and is refused. Zero would pass that test, and the lower bound rules it
  // out.
  return c >= wintun::kMinRingCapacity && c <= wintun::kMaxRingCapacity && (c & (c - 1)) == 0;
}

// Call under the state lock and once for each session, as a second call would close the handle
// again. Both callers check ended first.
void endSession(Session& session) {
  session.ended = true;
  CloseHandle(session.readEvent);
  session.readEvent = nullptr;
}

}  // namespace

#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

DOUBLE_EXPORT Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
  passGate(wintun::kCreateAdapter);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (enter(s, kWintunCreateAdapter, wintun::kCreateAdapter)) return nullptr;
  // At most 127 characters, which with the terminator fill the 128-element arrays of
  // WintunDoubleAdapterInfo, so WintunDoubleLastAdapter never cuts a name short.
  if (name == nullptr || tunnelType == nullptr || std::wcslen(name) >= 128 || std::wcslen(tunnelType) >= 128) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto a = std::make_unique<Adapter>();
  a->name = name;
  a->tunnelType = tunnelType;
  a->requestedGuid = requestedGuid != nullptr;
  if (requestedGuid != nullptr) a->guid = *requestedGuid;
  // A virtual interface type (53) and a fresh index, as the system numbers them.
  a->luid = (ULONG64{53} << 48) | (ULONG64(s.adapters.size() + 1) << 24);
  s.adapters.push_back(std::move(a));
  return s.adapters.back().get();
}

DOUBLE_EXPORT void WINAPI WintunCloseAdapter(Adapter* adapter) {
  passGate(wintun::kCloseAdapter);
  State& s = state();
  std::lock_guard lock(s.mu);
  // Counted directly and not through enter(): the function returns nothing, so it could not report
  // a queued failure.
  ++s.calls[kWintunCloseAdapter];
  Adapter* a = findAdapter(s, adapter);
  if (a == nullptr) return;
  if (a->closed) {
    ++s.afterEnd;
    return;
  }
  a->closed = true;
}

DOUBLE_EXPORT Session* WINAPI WintunStartSession(Adapter* adapter, DWORD capacity) {
  passGate(wintun::kStartSession);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (enter(s, kWintunStartSession, wintun::kStartSession)) return nullptr;
  Adapter* a = findAdapter(s, adapter);
  if (a == nullptr || a->closed) {
    // findAdapter has already counted an unknown handle, so a bad call lands in one counter and
    // not in both.
    if (a != nullptr) ++s.afterEnd;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!validCapacity(capacity)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // No port and no error means a session without a bridge. An error from either step fails the
  // call before a session is recorded, so sessionsStarted does not move.
  DWORD error = 0;
  std::unique_ptr<SocketBridge> bridge;
  if (auto port = SocketBridge::requestedPort(&error)) {
    bridge = SocketBridge::connect(*port, &error);
  }
  if (error != 0) {
    SetLastError(error);
    return nullptr;
  }
  auto session = std::make_unique<Session>(a, capacity);
  session->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The last error is the one CreateEventW set. The session is not in the list yet, so nothing
  // needs undoing.
  if (session->readEvent == nullptr) return nullptr;
  s.sessions.push_back(std::move(session));
  Session* started = s.sessions.back().get();
  if (bridge) {
    // Its threads take the state lock, which this call holds until it returns.
    bridge->start();
    std::lock_guard bl(bridges().mu);
    bridges().bySession[started] = std::move(bridge);
  }
  return started;
}

DOUBLE_EXPORT void WINAPI WintunEndSession(Session* session) {
  passGate(wintun::kEndSession);
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    ++s.calls[kWintunEndSession];
    // Ending a session twice only adds to afterEnd; the event handle is not touched again.
    if (Session* live = liveSession(s, session)) endSession(*live);
  }
  // Outside the state lock: the bridge's threads need it to finish.
  std::unique_ptr<SocketBridge> bridge;
  {
    std::lock_guard bl(bridges().mu);
    if (auto it = bridges().bySession.find(session); it != bridges().bySession.end()) {
      bridge = std::move(it->second);
      bridges().bySession.erase(it);
    }
  }
  // Destroys the bridge with neither lock held. Without a bridge the pointer is null and this does
  // nothing.
  bridge.reset();
}

DOUBLE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* session) {
  passGate(wintun::kGetReadWaitEvent);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (enter(s, kWintunGetReadWaitEvent, wintun::kGetReadWaitEvent)) return nullptr;
  Session* live = liveSession(s, session);
  if (live == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The handle stays the session's own: endSession closes it, so the caller must neither close it
  // nor wait on it after the end.
  return live->readEvent;
}

DOUBLE_EXPORT BYTE* WINAPI WintunReceivePacket(Session* session, DWORD* packetSize) {
  passGate(wintun::kReceivePacket);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (enter(s, kWintunReceivePacket, wintun::kReceivePacket)) return nullptr;
  Session* live = liveSession(s, session);
  if (live == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto packet = live->receive.next();
  // Cleared as soon as the last packet is taken, not on the next empty read. The state lock keeps
  // WintunDoubleInject from adding a packet between the check and the reset, which would lose its
  // signal.
  if (!live->receive.hasPackets()) ResetEvent(live->readEvent);
  if (!packet) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  *packetSize = static_cast<DWORD>(packet->size());
  // An empty packet still needs an address of its own to be released by.
  if (packet->empty()) packet->reserve(1);
  BYTE* data = packet->data();
  // Moving a vector keeps its buffer, so the address taken above stays valid as both the key and
  // the caller's pointer.
  live->held.emplace(data, std::move(*packet));
  return data;
}

DOUBLE_EXPORT void WINAPI WintunReleaseReceivePacket(Session* session, const BYTE* packet) {
  passGate(wintun::kReleaseReceivePacket);
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.calls[kWintunReleaseReceivePacket];
  Session* live = liveSession(s, session);
  if (live == nullptr) return;
  auto it = live->held.find(packet);
  // Also reached when a packet is released twice, since the first release erased its entry.
  if (it == live->held.end()) {
    ++s.unknown;
    return;
  }
  // Ring space is given back here and not when the packet is received, so a device that hoards
  // packets fills its receive ring. The size must be read before the erase.
  live->receive.free(it->second.size());
  live->held.erase(it);
}

DOUBLE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session* session, DWORD packetSize) {
  passGate(wintun::kAllocateSendPacket);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (enter(s, kWintunAllocateSendPacket, wintun::kAllocateSendPacket)) return nullptr;
  Session* live = liveSession(s, session);
  if (live == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (packetSize == 0 || packetSize > wintun::kMaxIpPacketSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Room is claimed at allocation, so WintunSendPacket has no full ring to report, and slots that
  // are allocated but never sent keep their share.
  if (!live->send.reserve(packetSize)) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  std::vector<BYTE> slot(packetSize);
  BYTE* data = slot.data();
  live->allocated.emplace(data, std::move(slot));
  return data;
}

DOUBLE_EXPORT void WINAPI WintunSendPacket(Session* session, const BYTE* packet) {
  passGate(wintun::kSendPacket);
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    ++s.calls[kWintunSendPacket];
    Session* live = liveSession(s, session);
    if (live == nullptr) return;
    auto it = live->allocated.find(packet);
    if (it == live->allocated.end()) {
      ++s.unknown;
      return;
    }
    live->send.commit(std::move(it->second));
    live->allocated.erase(it);
  }
  // Notified after the lock is released, so a woken WintunDoubleTake need not wait for this
  // thread. The early returns above queued nothing and wake nobody.
  s.sent.notify_all();
}

#ifndef WINTUN_DOUBLE_WITHOUT_LUID
DOUBLE_EXPORT void WINAPI WintunGetAdapterLUID(Adapter* adapter, NET_LUID* luid) {
  passGate(wintun::kGetAdapterLuid);
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.calls[kWintunGetAdapterLuid];
  Adapter* a = findAdapter(s, adapter);
  if (a == nullptr) return;
  // The call is counted but still answered, because the record outlives the close.
  if (a->closed) ++s.afterEnd;
  luid->Value = a->luid;
}
static_assert(std::is_same_v<decltype(&WintunGetAdapterLUID), wintun::GetAdapterLuidFunc>);
#endif

// As Wintun: the driver package goes only when no adapter is open.
DOUBLE_EXPORT BOOL WINAPI WintunDeleteDriver() {
  passGate(wintun::kDeleteDriver);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (enter(s, kWintunDeleteDriver, wintun::kDeleteDriver)) return FALSE;
  // With no adapter ever created the loop finds nothing open and the call succeeds.
  for (auto& a : s.adapters) {
    if (!a->closed) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
  }
  ++s.driversDeleted;
  return TRUE;
}
static_assert(std::is_same_v<decltype(&WintunDeleteDriver), wintun::DeleteDriverFunc>);

// The functions are looked up by name, which carries no type, so a signature that drifted from the
// interface header would otherwise show only as a broken call at run time.
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), wintun::CreateAdapterFunc>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), wintun::CloseAdapterFunc>);
static_assert(std::is_same_v<decltype(&WintunStartSession), wintun::StartSessionFunc>);
static_assert(std::is_same_v<decltype(&WintunEndSession), wintun::EndSessionFunc>);
static_assert(std::is_same_v<decltype(&WintunGetReadWaitEvent), wintun::GetReadWaitEventFunc>);
static_assert(std::is_same_v<decltype(&WintunReceivePacket), wintun::ReceivePacketFunc>);
static_assert(std::is_same_v<decltype(&WintunReleaseReceivePacket), wintun::ReleaseReceivePacketFunc>);
static_assert(std::is_same_v<decltype(&WintunAllocateSendPacket), wintun::AllocateSendPacketFunc>);
static_assert(std::is_same_v<decltype(&WintunSendPacket), wintun::SendPacketFunc>);

// The control surface.

DOUBLE_EXPORT BOOL WintunDoubleInject(const BYTE* packet, DWORD size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = newestSession(s);
  // The reservation comes last, so an injection refused for want of an open session takes no ring
  // space.
  if (session == nullptr || session->ended || !session->receive.reserve(size)) return FALSE;
  session->receive.commit(std::vector<BYTE>(packet, packet + size));
  SetEvent(session->readEvent);
  return TRUE;
}

DOUBLE_EXPORT DWORD WintunDoubleTake(BYTE* buffer, DWORD capacity, DWORD timeoutMs) {
  State& s = state();
  std::unique_lock lock(s.mu);
  Session* session = nullptr;
  // The newest session is looked up again on each check, so a test may start waiting before the
  // device has started its session.
  const bool ready = s.sent.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    session = newestSession(s);
    return session != nullptr && session->send.hasPackets();
  });
  if (!ready) return 0;
  auto packet = session->send.next();
  session->send.free(packet->size());
  // Copies what fits but returns the full size: a 1400-byte packet with a capacity of 100 copies
  // 100 bytes and returns 1400, and the rest is gone.
  std::copy_n(packet->begin(), std::min<std::size_t>(packet->size(), capacity), buffer);
  return static_cast<DWORD>(packet->size());
}

DOUBLE_EXPORT BOOL WintunDoubleFailNext(const char* function, DWORD error) {
  const std::string name = function;
  // Compared by content, so any string with the right text will do. A misspelt name queues nothing
  // and returns FALSE.
  for (const char* can : {wintun::kCreateAdapter, wintun::kStartSession, wintun::kGetReadWaitEvent,
                          wintun::kReceivePacket, wintun::kAllocateSendPacket}) {
    if (name != can) continue;
    State& s = state();
    std::lock_guard lock(s.mu);
    s.failures[name].push_back(error);
    return TRUE;
  }
  return FALSE;
}

DOUBLE_EXPORT void WintunDoubleCounters(WintunDoubleCounts* out) {
  State& s = state();
  std::lock_guard lock(s.mu);
  WintunDoubleCounts c{};
  std::copy(std::begin(s.calls), std::end(s.calls), c.calls);
  // Closed adapters and ended sessions stay listed, so the sizes are totals since the last reset:
  // three adapters created and one closed give 3 created and 2 open.
  c.adaptersCreated = static_cast<LONG64>(s.adapters.size());
  c.sessionsStarted = static_cast<LONG64>(s.sessions.size());
  for (auto& a : s.adapters) c.openAdapters += a->closed ? 0 : 1;
  for (auto& session : s.sessions) {
    c.openSessions += session->ended ? 0 : 1;
    // Ended sessions are included, so a packet not released before the end stays visible as a
    // leak.
    c.heldPackets += static_cast<LONG64>(session->held.size());
    c.unsentPackets += static_cast<LONG64>(session->allocated.size());
  }
  c.afterEnd = s.afterEnd;
  c.unknown = s.unknown;
  c.driversDeleted = s.driversDeleted;
  *out = c;
}

DOUBLE_EXPORT BOOL WintunDoubleLastAdapter(WintunDoubleAdapterInfo* out) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.adapters.empty()) return FALSE;
  const Adapter& a = *s.adapters.back();
  WintunDoubleAdapterInfo info{};
  // info starts zeroed and at most 127 characters are copied, so the last element is always the
  // terminator.
  wcsncpy(info.name, a.name.c_str(), 127);
  wcsncpy(info.tunnelType, a.tunnelType.c_str(), 127);
  info.requestedGuid = a.requestedGuid ? TRUE : FALSE;
  info.guid = a.guid;
  info.luid = a.luid;
  for (auto& session : s.sessions) {
    // Sessions are listed in starting order, so the last match, the adapter's newest session,
    // wins.
    if (session->adapter == &a) info.ringCapacity = session->capacity;
  }
  *out = info;
  return TRUE;
}

DOUBLE_EXPORT BOOL WintunDoubleHold(const char* function) {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  // Refusing while parked covers the moment after WintunDoubleLetGo when the released thread has
  // not woken yet: a second parked call would clear open and could leave the first one waiting.
  if (!g.armed.empty() || g.parked) return FALSE;
  g.armed = function;
  return TRUE;
}

DOUBLE_EXPORT BOOL WintunDoubleWaitHeld(DWORD timeoutMs) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  return g.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return g.parked; }) ? TRUE : FALSE;
}

DOUBLE_EXPORT void WintunDoubleLetGo() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    // Disarms a hold that no call has reached; for a call already parked, open is what releases
    // it.
    g.armed.clear();
    g.open = true;
  }
  g.cv.notify_all();
}

DOUBLE_EXPORT void WintunDoubleReset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Closes the event handles of sessions still open, which dropping the records alone would not
  // do.
  for (auto& session : s.sessions) {
    if (!session->ended) endSession(*session);
  }
  // From here old handles must not be used: their memory is freed, and a new adapter or session
  // may get the same address and be mistaken for the old one.
  s.sessions.clear();
  s.adapters.clear();
  s.failures.clear();
  std::fill(std::begin(s.calls), std::end(s.calls), 0);
  s.afterEnd = 0;
  s.unknown = 0;
  s.driversDeleted = 0;
}
