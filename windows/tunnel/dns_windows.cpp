/*
 * Blocks outgoing connections to the ports in kDnsPorts through the Windows Filtering Platform
 * until the caller runs the undo it was given. Both entry points go through blockInSession and
 * differ only in the sublayer key and the extra condition, so one setup and one failure path serve
 * the two. The calls come from a table whose fallbacks are stubs reporting ERROR_PROC_NOT_FOUND,
 * which turns an absent entry into an ordinary error.
 */
#include "windows/tunnel/dns_windows.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {

namespace {

DWORD WINAPI missingOpen(const wchar_t*, std::uint32_t, void*, const wfpSession*, HANDLE*) {
  return ERROR_PROC_NOT_FOUND;
}
DWORD WINAPI missingAdd(HANDLE, const wfpFilter*, void*, std::uint64_t*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingClose(HANDLE) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingSubLayer(HANDLE, const wfpSubLayer*, void*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingDelete(HANDLE, std::uint64_t) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingAppId(const wchar_t*, wfpBlob**) { return ERROR_PROC_NOT_FOUND; }
void WINAPI missingFree(void**) {}

}  // namespace

const Wfp& systemWfp() {
  // Built once, on first use; the module is left loaded because the table's pointers lead into it.
  static const Wfp table = [] {
    HMODULE m = loadSystemLibrary(L"fwpuclnt.dll");
    Wfp t{};
    t.FwpmEngineOpen0 = entryOr(m, "FwpmEngineOpen0", &missingOpen);
    t.FwpmFilterAdd0 = entryOr(m, "FwpmFilterAdd0", &missingAdd);
    t.FwpmEngineClose0 = entryOr(m, "FwpmEngineClose0", &missingClose);
    t.FwpmSubLayerAdd0 = entryOr(m, "FwpmSubLayerAdd0", &missingSubLayer);
    t.FwpmFilterDeleteById0 = entryOr(m, "FwpmFilterDeleteById0", &missingDelete);
    t.FwpmGetAppIdFromFileName0 = entryOr(m, "FwpmGetAppIdFromFileName0", &missingAppId);
    t.FwpmFreeMemory0 = entryOr(m, "FwpmFreeMemory0", &missingFree);
    return t;
  }();
  return table;
}

namespace {

// Opens a dynamic session, adds the sublayer `subLayerKey` to it, then one
// blocking filter per DNS port and connect layer with `extra` as further
// conditions; the undo closes the session, which takes the sublayer and
// the filters with it.
Result<std::function<void()>> blockInSession(const Wfp& wfp, std::string_view subLayerKey,
                                             const std::vector<wfpCondition>& extra) {
  std::wstring name(kFilterName);
  wfpSession session{};
  session.Display.Name = name.data();
  session.Flags = kSessionDynamic;
  HANDLE engine = nullptr;
  if (const DWORD code = wfp.FwpmEngineOpen0(nullptr, kAuthnWinNT, nullptr, &session, &engine); code != 0) {
    return fail(errorf("WFP DNS: %w", systemError(code)));
  }
  wfpSubLayer subLayer{};
  // WFP refuses a key that is already present, so a second block with the same key fails while the
  // first session is open.
  subLayer.Key = guid(subLayerKey);
  subLayer.Display.Name = name.data();
  subLayer.Weight = kSubLayerWeightHighest;
  if (const DWORD code = wfp.FwpmSubLayerAdd0(engine, &subLayer, nullptr); code != 0) {
    wfp.FwpmEngineClose0(engine);
    return fail(errorf("WFP DNS: %w", systemError(code)));
  }
  for (const std::uint16_t port : kDnsPorts) {
    // Starts with one zeroed condition for the port. WFP wants conditions on different fields to
    // hold together, so a filter matches only when both the port and the extra condition do.
    std::vector<wfpCondition> conditions{{}};
    conditions[0].Key = guid(kConditionRemotePort);
    conditions[0].Match = kMatchEqual;
    conditions[0].Value.Type = kTypeUint16;
    conditions[0].Value.Value = port;
    conditions.insert(conditions.end(), extra.begin(), extra.end());
    for (const auto layer : {kLayerConnectV4, kLayerConnectV6}) {
      wfpFilter filter{};
      filter.Display.Name = name.data();
      filter.Layer = guid(layer);
      filter.SubLayer = subLayer.Key;
      filter.Weight.Type = kTypeUint8;
      filter.Weight.Value = kFilterWeightHighest;
      filter.Count = static_cast<std::uint32_t>(conditions.size());
      filter.Conditions = conditions.data();
      filter.Action.Type = kActionBlock;
      std::uint64_t id = 0;
      if (const DWORD code = wfp.FwpmFilterAdd0(engine, &filter, nullptr, &id); code != 0) {
        wfp.FwpmEngineClose0(engine);  // the dynamic session takes everything added so far
        return fail(errorf("фильтр DNS: %w", systemError(code)));
      }
    }
  }
  // Copied out so that the undo needs only this pointer and the handle, not the table. Dropping
  // the undo without calling it leaves the filters in place.
  const auto close = wfp.FwpmEngineClose0;
  return std::function<void()>([close, engine] { close(engine); });
}

}  // namespace

// No extra condition, so the block covers every interface.
Result<std::function<void()>> blockDNS(const Wfp& wfp) { return blockInSession(wfp, kSubLayerConnecting, {}); }

Result<std::function<void()>> protectDNS(const Wfp& wfp, std::uint64_t luid) {
  // The condition points at this value until every addition has returned.
  const std::uint64_t adapter = luid;
  wfpCondition notAdapter{};
  notAdapter.Key = guid(kConditionLocalInterface);
  // With luid 7, a connection on interface 7 fails this test and is not blocked; one on interface
  // 9 matches and is.
  notAdapter.Match = kMatchNotEqual;
  notAdapter.Value.Type = kTypeUint64;
  // WFP takes a 64-bit value by pointer, unlike the port, which sits in the field itself.
  notAdapter.Value.Value = reinterpret_cast<std::uintptr_t>(&adapter);
  return blockInSession(wfp, kSubLayerConnected, {notAdapter});
}

}  // namespace vardel::tunnel
