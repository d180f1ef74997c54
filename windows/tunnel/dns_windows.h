// The DNS leak filter: while connected, the Windows Filtering Platform
// blocks every outbound connection to remote port 53 (plain DNS) and 853
// (DNS over TLS, and over QUIC), TCP or UDP, IPv4 or IPv6, on every
// interface but the adapter; while connecting, before the adapter exists,
// on every interface. The filters sit in a sublayer of our own with the
// highest weight, at the highest weight inside it, so that no other
// product's permit in the default or a lower sublayer lets a query out.
// The sublayer and the filters live in a dynamic session, so they go when
// the engine handle is closed or the process ends.
// The structures are our own mirrors of the WFP ones (the MinGW headers lack
// most of them), with the layouts checked below.
#pragma once

#ifndef _WIN32
#error "dns_windows.h is for Windows builds"
#endif

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "core/base/error.h"

namespace vardel::tunnel {

// FWPM_DISPLAY_DATA0
struct displayData {
  wchar_t* Name;
  wchar_t* Description;
};
static_assert(sizeof(displayData) == 16);

// FWPM_SESSION0
struct wfpSession {
  GUID Key;
  displayData Display;
  std::uint32_t Flags;
  std::uint32_t Timeout;
  std::uint32_t ProcessID;
  void* SID;
  wchar_t* Username;
  BOOL KernelMode;
};
static_assert(sizeof(wfpSession) == 72);
static_assert(offsetof(wfpSession, Display) == 16 && offsetof(wfpSession, Flags) == 32 &&
              offsetof(wfpSession, Timeout) == 36 && offsetof(wfpSession, ProcessID) == 40 &&
              offsetof(wfpSession, SID) == 48 && offsetof(wfpSession, Username) == 56 &&
              offsetof(wfpSession, KernelMode) == 64);

// FWP_BYTE_BLOB
struct wfpBlob {
  std::uint32_t Size;
  std::uint8_t* Data;
};
static_assert(sizeof(wfpBlob) == 16);

// FWP_VALUE0 and FWP_CONDITION_VALUE0: a type and a pointer-sized union.
struct wfpValue {
  std::uint32_t Type;
  std::uint64_t Value;
};
static_assert(sizeof(wfpValue) == 16 && offsetof(wfpValue, Value) == 8);

// FWPM_FILTER_CONDITION0
struct wfpCondition {
  GUID Key;
  std::uint32_t Match;
  wfpValue Value;
};
static_assert(sizeof(wfpCondition) == 40 && offsetof(wfpCondition, Match) == 16 &&
              offsetof(wfpCondition, Value) == 24);

// FWPM_ACTION0
struct wfpAction {
  std::uint32_t Type;
  GUID Key;
};
static_assert(sizeof(wfpAction) == 20 && offsetof(wfpAction, Key) == 4);

// FWPM_FILTER0
struct wfpFilter {
  GUID Key;
  displayData Display;
  std::uint32_t Flags;
  GUID* Provider;
  wfpBlob Data;
  GUID Layer;
  GUID SubLayer;
  wfpValue Weight;
  std::uint32_t Count;
  wfpCondition* Conditions;
  wfpAction Action;
  std::uint32_t alignment;
  std::uint8_t Context[16];  // raw 64-bit context or a provider context key
  GUID* Reserved;
  std::uint64_t ID;
  wfpValue EffectiveWeight;
};
static_assert(sizeof(wfpFilter) == 200);
static_assert(offsetof(wfpFilter, Display) == 16 && offsetof(wfpFilter, Flags) == 32 &&
              offsetof(wfpFilter, Provider) == 40 && offsetof(wfpFilter, Data) == 48 &&
              offsetof(wfpFilter, Layer) == 64 && offsetof(wfpFilter, SubLayer) == 80 &&
              offsetof(wfpFilter, Weight) == 96 && offsetof(wfpFilter, Count) == 112 &&
              offsetof(wfpFilter, Conditions) == 120 && offsetof(wfpFilter, Action) == 128 &&
              offsetof(wfpFilter, Context) == 152 && offsetof(wfpFilter, Reserved) == 168 &&
              offsetof(wfpFilter, ID) == 176 && offsetof(wfpFilter, EffectiveWeight) == 184);

// FWPM_SUBLAYER0
struct wfpSubLayer {
  GUID Key;
  displayData Display;
  std::uint32_t Flags;
  GUID* Provider;
  wfpBlob ProviderData;
  std::uint16_t Weight;
};
static_assert(sizeof(wfpSubLayer) == 72);
static_assert(offsetof(wfpSubLayer, Display) == 16 && offsetof(wfpSubLayer, Flags) == 32 &&
              offsetof(wfpSubLayer, Provider) == 40 && offsetof(wfpSubLayer, ProviderData) == 48 &&
              offsetof(wfpSubLayer, Weight) == 64);

inline constexpr std::uint32_t kSessionDynamic = 0x1;     // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr std::uint32_t kAuthnWinNT = 10;          // RPC_C_AUTHN_WINNT
inline constexpr std::uint32_t kMatchEqual = 0;           // FWP_MATCH_EQUAL
inline constexpr std::uint32_t kMatchNotEqual = 10;       // FWP_MATCH_NOT_EQUAL
inline constexpr std::uint32_t kTypeEmpty = 0;            // FWP_EMPTY
inline constexpr std::uint32_t kTypeUint8 = 1;            // FWP_UINT8
inline constexpr std::uint32_t kTypeUint16 = 2;           // FWP_UINT16
inline constexpr std::uint32_t kTypeUint64 = 4;           // FWP_UINT64
inline constexpr std::uint32_t kActionBlock = 0x1001;     // FWP_ACTION_BLOCK
// A sublayer's weight is 16 bits; a filter's FWP_UINT8 weight picks one of
// the 16 weight ranges, 15 the highest.
inline constexpr std::uint16_t kSubLayerWeightHighest = 0xffff;
inline constexpr std::uint8_t kFilterWeightHighest = 15;
// The remote ports of DNS: plain, and over TLS (TCP) or QUIC (UDP).
inline constexpr std::uint16_t kDnsPorts[] = {53, 853};

inline constexpr std::string_view kConditionRemotePort = "c35a604d-d22b-4e1a-91b4-68f674ee674b";
inline constexpr std::string_view kConditionLocalInterface = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";
inline constexpr std::string_view kLayerConnectV4 = "c38d57d1-05a7-4c33-904f-7fbceee60e82";
inline constexpr std::string_view kLayerConnectV6 = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4";
inline constexpr std::wstring_view kFilterName = L"Vardel DNS";
// Our sublayers: one for the block while connecting and one for the
// adapter's, since both are in place for a moment and a key is unique.
inline constexpr std::string_view kSubLayerConnecting = "5f0d6a1e-3c7b-4e29-9a41-7d2b8c60e1f3";
inline constexpr std::string_view kSubLayerConnected = "5f0d6a1e-3c7b-4e29-9a41-7d2b8c60e1f4";

namespace detail {
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// The GUID written as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; a malformed
// constant is a program fault and ends the process. Usable at compile time,
// where the constants are checked against the system's values.
constexpr GUID guid(std::string_view text) {
  std::uint8_t bytes[16] = {};
  std::size_t n = 0;
  bool ok = text.size() == 36;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = text[i] == '-';
      continue;
    }
    const int hi = detail::hexDigit(text[i]), lo = i + 1 < text.size() ? detail::hexDigit(text[i + 1]) : -1;
    ok = hi >= 0 && lo >= 0 && n < 16;
    if (ok) bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++i;
  }
  if (!ok || n != 16) std::abort();
  GUID g{};
  g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
            bytes[3];
  g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// The entry points of "fwpuclnt.dll".
struct Wfp {
  DWORD(WINAPI* FwpmEngineOpen0)(const wchar_t* server, std::uint32_t authnService, void* authIdentity,
                                 const wfpSession* session, HANDLE* engine);
  DWORD(WINAPI* FwpmFilterAdd0)(HANDLE engine, const wfpFilter* filter, void* securityDescriptor,
                                std::uint64_t* id);
  DWORD(WINAPI* FwpmEngineClose0)(HANDLE engine);
  DWORD(WINAPI* FwpmSubLayerAdd0)(HANDLE engine, const wfpSubLayer* subLayer, void* securityDescriptor);
  DWORD(WINAPI* FwpmFilterDeleteById0)(HANDLE engine, std::uint64_t id);
  // The application ID of the program file `fileName`, allocated by the
  // engine's client: FwpmFreeMemory0 takes the address of the pointer.
  DWORD(WINAPI* FwpmGetAppIdFromFileName0)(const wchar_t* fileName, wfpBlob** appId);
  void(WINAPI* FwpmFreeMemory0)(void** p);
};
const Wfp& systemWfp();

// Opens a dynamic session, adds its sublayer, then one blocking filter per
// DNS port (53, 853) and connect layer (V4, V6), in that order, for every
// interface: the block while the run connects, before the adapter exists.
// The undo closes the engine handle, which removes them all. On failure
// nothing stays installed.
Result<std::function<void()>> blockDNS(const Wfp& wfp);
// The same filters for all interfaces but the one with `luid`, in a
// session and sublayer of their own, so a blockDNS session closed
// afterwards leaves them; the undo closes the engine handle, which removes
// them. On failure nothing stays installed.
Result<std::function<void()>> protectDNS(const Wfp& wfp, std::uint64_t luid);

}  // namespace vardel::tunnel
