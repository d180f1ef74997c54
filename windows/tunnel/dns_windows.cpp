#include "windows/tunnel/dns_windows.h"

#include <cstdlib>
#include <string>

#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {

namespace {

DWORD WINAPI missingOpen(const wchar_t*, std::uint32_t, void*, const wfpSession*, HANDLE*) {
  return ERROR_PROC_NOT_FOUND;
}
DWORD WINAPI missingAdd(HANDLE, const wfpFilter*, void*, std::uint64_t*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingClose(HANDLE) { return ERROR_PROC_NOT_FOUND; }

}  // namespace

const Wfp& systemWfp() {
  static const Wfp table = [] {
    HMODULE m = loadSystemLibrary(L"fwpuclnt.dll");
    Wfp t{};
    t.FwpmEngineOpen0 = entryOr(m, "FwpmEngineOpen0", &missingOpen);
    t.FwpmFilterAdd0 = entryOr(m, "FwpmFilterAdd0", &missingAdd);
    t.FwpmEngineClose0 = entryOr(m, "FwpmEngineClose0", &missingClose);
    return t;
  }();
  return table;
}

namespace {

// Opens a dynamic session and adds the blocking filter with `conditions`
// at the V4 and V6 connect layers; the undo closes the session, which
// takes the filters with it.
Result<std::function<void()>> blockInSession(const Wfp& wfp, wfpCondition* conditions, std::uint32_t count) {
  std::wstring name(kFilterName);
  wfpSession session{};
  session.Display.Name = name.data();
  session.Flags = kSessionDynamic;
  HANDLE engine = nullptr;
  if (const DWORD code = wfp.FwpmEngineOpen0(nullptr, kAuthnWinNT, nullptr, &session, &engine); code != 0) {
    return fail(errorf("WFP DNS: %w", systemError(code)));
  }
  for (const auto layer : {kLayerConnectV4, kLayerConnectV6}) {
    wfpFilter filter{};
    filter.Display.Name = name.data();
    filter.Layer = guid(layer);
    filter.Weight.Type = kTypeEmpty;
    filter.Count = count;
    filter.Conditions = conditions;
    filter.Action.Type = kActionBlock;
    std::uint64_t id = 0;
    if (const DWORD code = wfp.FwpmFilterAdd0(engine, &filter, nullptr, &id); code != 0) {
      wfp.FwpmEngineClose0(engine);  // the dynamic session takes any filter added so far
      return fail(errorf("фильтр DNS: %w", systemError(code)));
    }
  }
  const auto close = wfp.FwpmEngineClose0;
  return std::function<void()>([close, engine] { close(engine); });
}

wfpCondition remotePort53() {
  wfpCondition c{};
  c.Key = guid(kConditionRemotePort);
  c.Match = kMatchEqual;
  c.Value.Type = kTypeUint16;
  c.Value.Value = 53;
  return c;
}

}  // namespace

Result<std::function<void()>> blockDNS(const Wfp& wfp) {
  wfpCondition conditions[] = {remotePort53()};
  return blockInSession(wfp, conditions, 1);
}

Result<std::function<void()>> protectDNS(const Wfp& wfp, std::uint64_t luid) {
  // The second condition points at this value until both additions return.
  const std::uint64_t adapter = luid;
  wfpCondition conditions[] = {remotePort53(), {}};
  conditions[1].Key = guid(kConditionLocalInterface);
  conditions[1].Match = kMatchNotEqual;
  conditions[1].Value.Type = kTypeUint64;
  conditions[1].Value.Value = reinterpret_cast<std::uintptr_t>(&adapter);
  return blockInSession(wfp, conditions, 2);
}

}  // namespace vardel::tunnel
