// The block outside the tunnel: while a run is active, the Windows Filtering
// Platform lets nothing leave or arrive through any interface but the
// adapter and loopback, except what the run names. The filters sit at ALE
// auth connect (outbound connections and first datagrams) and ALE auth
// recv/accept (inbound ones), IPv4 and IPv6, in a sublayer of our own in a
// dynamic session: closing the engine handle, or the end of the process,
// takes them all.
//
// Inside the sublayer the highest weight that matches decides:
//   12  permit: the adapter (once permitDevice adds it), loopback, this
//       program's links to its peers (application ID, remote address, port
//       and protocol), DHCP and DHCPv6, IPv6 neighbour discovery and router
//       solicitation;
//   10  block: DNS (remote port 53 or 853, any protocol) outbound;
//    8  permit: the local network, when allowed;
//    0  block: everything else.
// So DNS never reaches the local network by this sublayer's own rules.
// Between sublayers WFP arbitrates: every sublayer is asked, in order of
// weight, and a block beats a permit unless that permit came first and
// cleared the action right (a "hard permit"). None of our permits clears
// the right, so the DNS filters in their own sublayers (dns_windows.h) keep
// blocking DNS outside the adapter whatever this one permits; and this
// sublayer, at the highest weight, is asked before other products', so no
// permit of theirs, hard or not, lifts a block of ours.
#pragma once

#ifndef _WIN32
#error "outside_windows.h is for Windows builds"
#endif

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/system_error.h"
#include "core/run/platform.h"
#include "windows/tunnel/dns_windows.h"

namespace vardel::tunnel {

// FWP_V4_ADDR_AND_MASK: address and mask in host order.
struct wfpV4Mask {
  std::uint32_t Address;
  std::uint32_t Mask;
};
static_assert(sizeof(wfpV4Mask) == 8);

// FWP_V6_ADDR_AND_MASK
struct wfpV6Mask {
  std::uint8_t Address[16];
  std::uint8_t PrefixLength;
};
static_assert(sizeof(wfpV6Mask) == 17);

inline constexpr std::uint32_t kActionPermit = 0x1002;  // FWP_ACTION_PERMIT
inline constexpr std::uint32_t kMatchFlagsAllSet = 6;   // FWP_MATCH_FLAGS_ALL_SET
inline constexpr std::uint32_t kTypeUint32 = 3;         // FWP_UINT32
inline constexpr std::uint32_t kTypeByteArray16 = 11;   // FWP_BYTE_ARRAY16_TYPE
inline constexpr std::uint32_t kTypeByteBlob = 12;      // FWP_BYTE_BLOB_TYPE
inline constexpr std::uint32_t kTypeV4Mask = 0x100;     // FWP_V4_ADDR_MASK
inline constexpr std::uint32_t kTypeV6Mask = 0x101;     // FWP_V6_ADDR_MASK
inline constexpr std::uint32_t kFlagLoopback = 0x1;     // FWP_CONDITION_FLAG_IS_LOOPBACK
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kProtocolIcmpV6 = 58;

// The weights inside our sublayer (FWP_UINT8 ranges), as above.
inline constexpr std::uint8_t kOutsidePermitWeight = 12;
inline constexpr std::uint8_t kOutsideDnsWeight = 10;
inline constexpr std::uint8_t kOutsideLanWeight = 8;
inline constexpr std::uint8_t kOutsideBlockWeight = 0;

inline constexpr std::string_view kLayerRecvAcceptV4 = "e1cd9fe7-f4b5-4273-96c0-592e487b8650";
inline constexpr std::string_view kLayerRecvAcceptV6 = "a3b42c97-9f04-4672-b87e-cee9c483257f";
inline constexpr std::string_view kConditionAppId = "d78e1e87-8644-4ea5-9437-d809ecefc971";
inline constexpr std::string_view kConditionRemoteAddress = "b235ae9a-1d64-49b8-a44c-5ff3d9095045";
inline constexpr std::string_view kConditionProtocol = "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7";
// At the ALE layers ICMP's type is given as the local port.
inline constexpr std::string_view kConditionLocalPort = "0c1ba1af-5765-453f-af22-a8f791ac775b";
inline constexpr std::string_view kConditionFlags = "632ce23b-5167-435c-86d7-e903684aa80c";
inline constexpr std::string_view kSubLayerOutside = "5f0d6a1e-3c7b-4e29-9a41-7d2b8c60e1f5";
inline constexpr std::wstring_view kOutsideFilterName = L"Vardel outside the tunnel";

// The local network when allowed: the private IPv4 ranges, link-local,
// multicast on the link (mDNS, LLMNR), SSDP and the limited broadcast;
// link-local and unique-local IPv6 and link-scope multicast.
struct LanRange {
  std::string_view prefix;
  std::uint8_t length;
};
inline constexpr LanRange kLanV4[] = {{"10.0.0.0", 8},    {"172.16.0.0", 12},       {"192.168.0.0", 16},
                                      {"169.254.0.0", 16}, {"224.0.0.0", 24},       {"239.255.255.250", 32},
                                      {"255.255.255.255", 32}};
inline constexpr LanRange kLanV6[] = {{"fe80::", 10}, {"fc00::", 7}, {"ff02::", 16}};

// The kill switch's session: its sublayer and filters, and the adapter's
// permit added to it later. Shared by the run's undo steps.
class OutsideBlock : public std::enable_shared_from_this<OutsideBlock> {
 public:
  // Opens the dynamic session, adds the sublayer and every filter for
  // `permits`, with `program` (this program's file) for the peers'
  // application ID. On failure nothing stays installed.
  static Result<std::shared_ptr<OutsideBlock>> install(const Wfp& wfp, const run::OutsidePermits& permits,
                                                       const std::wstring& program);
  ~OutsideBlock();

  // Permits everything through the interface `luid`; the returned undo
  // deletes those filters again (and does nothing once the block is
  // closed). On failure none of them stays.
  Result<std::function<void()>> permitDevice(std::uint64_t luid);
  // Closes the session: every filter goes. Once only.
  void close();

  OutsideBlock(const Wfp& wfp, HANDLE engine) : wfp_(wfp), engine_(engine) {}

 private:
  const Wfp wfp_;
  std::mutex mu_;
  HANDLE engine_;  // mu_; null once closed
};

// This program's file, for its application ID.
std::wstring programFile();

}  // namespace vardel::tunnel
