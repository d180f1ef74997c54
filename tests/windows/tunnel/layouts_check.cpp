// Checked when it compiles, never run: our own declarations of the
// system's structures have the size, alignment and every field offset of
// MinGW's, and every WFP GUID the filters use has the bytes that fwpmu.h
// gives it. A new structure or GUID is one more line below.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "windows/tunnel/dns_windows.h"
#include "windows/tunnel/iphelper_windows.h"
#include "windows/tunnel/outside_windows.h"

namespace vardel::tunnel {
namespace {

// Our structures are handed to the system as raw memory, so a field in the wrong place would be
// misread without any error at run time; here it stops the build instead. The macros turn each
// comparison into a static_assert whose message names both sides. Whole structures are compared by
// size and alignment, fields by offset and width, and places inside a byte array by offset alone.
// The IP Helper structures come first, then those of the filtering platform with their GUIDs,
// constants and entry points.
#define SAME_SIZE(ours, theirs)                                                            \
  static_assert(sizeof(ours) == sizeof(theirs) && alignof(ours) == alignof(theirs), \
                #ours " differs in size or alignment from " #theirs)

// `path` may name a member of a member (Ipv4.sin_port).
#define SAME_FIELD(ours, field, theirs, path)                                       \
  static_assert(offsetof(ours, field) == offsetof(theirs, path) &&               \
                    sizeof(std::declval<ours&>().field) == sizeof(std::declval<theirs&>().path), \
                #ours "::" #field " is not where " #theirs "::" #path " is")

// A place inside one of our byte arrays.
#define SAME_OFFSET(ours, field, skip, theirs, path) \
  static_assert(offsetof(ours, field) + (skip) == offsetof(theirs, path), #ours "::" #field " + " #skip " is not " #theirs "::" #path)

// Has to be constexpr to be usable inside static_assert, and compares member by member because
// memcmp is not a constant expression.
constexpr bool sameGuid(const GUID& a, const GUID& b) {
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}

// The reference value in the form of fwpmu.h's DEFINE_GUID.
#define SAME_GUID(ours, name, d1, d2, d3, ...) \
  static_assert(sameGuid(guid(ours), GUID{d1, d2, d3, {__VA_ARGS__}}), #ours " is not " #name)

// ---- IP Helper ----

SAME_SIZE(SocketAddress, SOCKADDR_INET);
// The family comes first in every arm of the system's union, so it can be read before the arm is
// known.
SAME_FIELD(SocketAddress, family, SOCKADDR_INET, si_family);
SAME_FIELD(SocketAddress, port, SOCKADDR_INET, Ipv4.sin_port);
// The port sits at offset 2 in both the IPv4 and the IPv6 arm, which is why one field can serve
// both.
SAME_FIELD(SocketAddress, port, SOCKADDR_INET, Ipv6.sin6_port);
SAME_OFFSET(SocketAddress, rest, 0, SOCKADDR_INET, Ipv4.sin_addr);
// Flow information begins where the IPv4 address does in the other arm, so rest means different
// things depending on family.
SAME_OFFSET(SocketAddress, rest, 0, SOCKADDR_INET, Ipv6.sin6_flowinfo);
// Four bytes of flow information come first; code that reads or writes an IPv6 address through
// rest has to add this 4.
SAME_OFFSET(SocketAddress, rest, 4, SOCKADDR_INET, Ipv6.sin6_addr);
// 4 bytes of flow information and 16 of address put the scope id at 20. It ends at 24, and with
// family and port the structure takes 28 bytes.
SAME_OFFSET(SocketAddress, rest, 20, SOCKADDR_INET, Ipv6.sin6_scope_id);

SAME_SIZE(AddressPrefix, IP_ADDRESS_PREFIX);
SAME_FIELD(AddressPrefix, prefix, IP_ADDRESS_PREFIX, Prefix);
// The length is a single byte at offset 28; three bytes of padding then bring the prefix to 32.
SAME_FIELD(AddressPrefix, length, IP_ADDRESS_PREFIX, PrefixLength);

SAME_SIZE(RouteRow, MIB_IPFORWARD_ROW2);
// The system's type is a union around a 64-bit value. Equal width and place are enough for a plain
// integer to take its role.
SAME_FIELD(RouteRow, InterfaceLuid, MIB_IPFORWARD_ROW2, InterfaceLuid);
SAME_FIELD(RouteRow, InterfaceIndex, MIB_IPFORWARD_ROW2, InterfaceIndex);
SAME_FIELD(RouteRow, DestinationPrefix, MIB_IPFORWARD_ROW2, DestinationPrefix);
SAME_FIELD(RouteRow, NextHop, MIB_IPFORWARD_ROW2, NextHop);
// One byte at offset 72, so padding puts ValidLifetime at 76. Declaring it wider would keep that
// offset, and only the width check would notice.
SAME_FIELD(RouteRow, SitePrefixLength, MIB_IPFORWARD_ROW2, SitePrefixLength);
SAME_FIELD(RouteRow, ValidLifetime, MIB_IPFORWARD_ROW2, ValidLifetime);
SAME_FIELD(RouteRow, PreferredLifetime, MIB_IPFORWARD_ROW2, PreferredLifetime);
SAME_FIELD(RouteRow, Metric, MIB_IPFORWARD_ROW2, Metric);
SAME_FIELD(RouteRow, Protocol, MIB_IPFORWARD_ROW2, Protocol);
// The four flags take one byte each, at 92 to 95, so Age follows at 96 without padding.
SAME_FIELD(RouteRow, Loopback, MIB_IPFORWARD_ROW2, Loopback);
SAME_FIELD(RouteRow, AutoconfigureAddress, MIB_IPFORWARD_ROW2, AutoconfigureAddress);
SAME_FIELD(RouteRow, Publish, MIB_IPFORWARD_ROW2, Publish);
SAME_FIELD(RouteRow, Immortal, MIB_IPFORWARD_ROW2, Immortal);
SAME_FIELD(RouteRow, Age, MIB_IPFORWARD_ROW2, Age);
SAME_FIELD(RouteRow, Origin, MIB_IPFORWARD_ROW2, Origin);

// The size of the whole table is not compared because the real length depends on NumEntries.
SAME_FIELD(RouteTable, NumEntries, MIB_IPFORWARD_TABLE2, NumEntries);
// The 8-byte alignment of a row puts the first one at offset 8, after the 4-byte count and its
// padding. Later rows follow directly, so the row size checked above is also the step from one
// entry to the next.
SAME_FIELD(RouteTable, Table, MIB_IPFORWARD_TABLE2, Table);

SAME_SIZE(UnicastAddressRow, MIB_UNICASTIPADDRESS_ROW);
SAME_FIELD(UnicastAddressRow, Address, MIB_UNICASTIPADDRESS_ROW, Address);
// The address comes first here, unlike in RouteRow. It ends at 28, and the 64-bit LUID needs
// alignment to 8, so it starts at 32.
SAME_FIELD(UnicastAddressRow, InterfaceLuid, MIB_UNICASTIPADDRESS_ROW, InterfaceLuid);
SAME_FIELD(UnicastAddressRow, InterfaceIndex, MIB_UNICASTIPADDRESS_ROW, InterfaceIndex);
// The origins and DadState are enumerations in the header; the width check makes sure ours take as
// many bytes.
SAME_FIELD(UnicastAddressRow, PrefixOrigin, MIB_UNICASTIPADDRESS_ROW, PrefixOrigin);
SAME_FIELD(UnicastAddressRow, SuffixOrigin, MIB_UNICASTIPADDRESS_ROW, SuffixOrigin);
SAME_FIELD(UnicastAddressRow, ValidLifetime, MIB_UNICASTIPADDRESS_ROW, ValidLifetime);
SAME_FIELD(UnicastAddressRow, PreferredLifetime, MIB_UNICASTIPADDRESS_ROW, PreferredLifetime);
SAME_FIELD(UnicastAddressRow, OnLinkPrefixLength, MIB_UNICASTIPADDRESS_ROW, OnLinkPrefixLength);
// Shares a 4-byte slot with the prefix length: bytes 60 and 61 are used, then padding leads to
// DadState at 64.
SAME_FIELD(UnicastAddressRow, SkipAsSource, MIB_UNICASTIPADDRESS_ROW, SkipAsSource);
SAME_FIELD(UnicastAddressRow, DadState, MIB_UNICASTIPADDRESS_ROW, DadState);
SAME_FIELD(UnicastAddressRow, ScopeId, MIB_UNICASTIPADDRESS_ROW, ScopeId);
SAME_FIELD(UnicastAddressRow, CreationTimeStamp, MIB_UNICASTIPADDRESS_ROW, CreationTimeStamp);

SAME_SIZE(InterfaceRow, MIB_IPINTERFACE_ROW);
SAME_FIELD(InterfaceRow, Family, MIB_IPINTERFACE_ROW, Family);
// Family takes only two bytes, and six bytes of padding follow before the LUID at offset 8.
SAME_FIELD(InterfaceRow, InterfaceLuid, MIB_IPINTERFACE_ROW, InterfaceLuid);
SAME_FIELD(InterfaceRow, InterfaceIndex, MIB_IPINTERFACE_ROW, InterfaceIndex);
SAME_FIELD(InterfaceRow, MaxReassemblySize, MIB_IPINTERFACE_ROW, MaxReassemblySize);
SAME_FIELD(InterfaceRow, InterfaceIdentifier, MIB_IPINTERFACE_ROW, InterfaceIdentifier);
SAME_FIELD(InterfaceRow, MinRouterAdvertisementInterval, MIB_IPINTERFACE_ROW, MinRouterAdvertisementInterval);
SAME_FIELD(InterfaceRow, MaxRouterAdvertisementInterval, MIB_IPINTERFACE_ROW, MaxRouterAdvertisementInterval);
// Nine one-byte flags run from offset 40 to 48, then padding puts RouterDiscoveryBehavior at 52.
// With a flag missing, the later fields could keep their offsets, so each flag is checked by
// itself.
SAME_FIELD(InterfaceRow, AdvertisingEnabled, MIB_IPINTERFACE_ROW, AdvertisingEnabled);
SAME_FIELD(InterfaceRow, ForwardingEnabled, MIB_IPINTERFACE_ROW, ForwardingEnabled);
SAME_FIELD(InterfaceRow, WeakHostSend, MIB_IPINTERFACE_ROW, WeakHostSend);
SAME_FIELD(InterfaceRow, WeakHostReceive, MIB_IPINTERFACE_ROW, WeakHostReceive);
SAME_FIELD(InterfaceRow, UseAutomaticMetric, MIB_IPINTERFACE_ROW, UseAutomaticMetric);
SAME_FIELD(InterfaceRow, UseNeighborUnreachabilityDetection, MIB_IPINTERFACE_ROW, UseNeighborUnreachabilityDetection);
SAME_FIELD(InterfaceRow, ManagedAddressConfigurationSupported, MIB_IPINTERFACE_ROW, ManagedAddressConfigurationSupported);
SAME_FIELD(InterfaceRow, OtherStatefulConfigurationSupported, MIB_IPINTERFACE_ROW, OtherStatefulConfigurationSupported);
SAME_FIELD(InterfaceRow, AdvertiseDefaultRoute, MIB_IPINTERFACE_ROW, AdvertiseDefaultRoute);
SAME_FIELD(InterfaceRow, RouterDiscoveryBehavior, MIB_IPINTERFACE_ROW, RouterDiscoveryBehavior);
SAME_FIELD(InterfaceRow, DadTransmits, MIB_IPINTERFACE_ROW, DadTransmits);
SAME_FIELD(InterfaceRow, BaseReachableTime, MIB_IPINTERFACE_ROW, BaseReachableTime);
SAME_FIELD(InterfaceRow, RetransmitTime, MIB_IPINTERFACE_ROW, RetransmitTime);
SAME_FIELD(InterfaceRow, PathMtuDiscoveryTimeout, MIB_IPINTERFACE_ROW, PathMtuDiscoveryTimeout);
SAME_FIELD(InterfaceRow, LinkLocalAddressBehavior, MIB_IPINTERFACE_ROW, LinkLocalAddressBehavior);
SAME_FIELD(InterfaceRow, LinkLocalAddressTimeout, MIB_IPINTERFACE_ROW, LinkLocalAddressTimeout);
// The width compared is that of the whole array, so a different number of elements fails too.
SAME_FIELD(InterfaceRow, ZoneIndices, MIB_IPINTERFACE_ROW, ZoneIndices);
// Four bytes wide here, while the field of the same name in RouteRow is one byte.
SAME_FIELD(InterfaceRow, SitePrefixLength, MIB_IPINTERFACE_ROW, SitePrefixLength);
SAME_FIELD(InterfaceRow, Metric, MIB_IPINTERFACE_ROW, Metric);
SAME_FIELD(InterfaceRow, NlMtu, MIB_IPINTERFACE_ROW, NlMtu);
SAME_FIELD(InterfaceRow, Connected, MIB_IPINTERFACE_ROW, Connected);
SAME_FIELD(InterfaceRow, SupportsWakeUpPatterns, MIB_IPINTERFACE_ROW, SupportsWakeUpPatterns);
SAME_FIELD(InterfaceRow, SupportsNeighborDiscovery, MIB_IPINTERFACE_ROW, SupportsNeighborDiscovery);
SAME_FIELD(InterfaceRow, SupportsRouterDiscovery, MIB_IPINTERFACE_ROW, SupportsRouterDiscovery);
SAME_FIELD(InterfaceRow, ReachableTime, MIB_IPINTERFACE_ROW, ReachableTime);
// The header has bit-fields packed into one byte. The check covers the byte's place and width, not
// the meaning of its bits.
SAME_FIELD(InterfaceRow, TransmitOffload, MIB_IPINTERFACE_ROW, TransmitOffload);
SAME_FIELD(InterfaceRow, ReceiveOffload, MIB_IPINTERFACE_ROW, ReceiveOffload);
SAME_FIELD(InterfaceRow, DisableDefaultRoutes, MIB_IPINTERFACE_ROW, DisableDefaultRoutes);

// ---- Windows Filtering Platform ----

SAME_SIZE(displayData, FWPM_DISPLAY_DATA0);
SAME_FIELD(displayData, Name, FWPM_DISPLAY_DATA0, name);
SAME_FIELD(displayData, Description, FWPM_DISPLAY_DATA0, description);

SAME_SIZE(wfpSession, FWPM_SESSION0);
SAME_FIELD(wfpSession, Key, FWPM_SESSION0, sessionKey);
// The nested structure is compared as a whole here; its own fields are covered by the displayData
// checks above.
SAME_FIELD(wfpSession, Display, FWPM_SESSION0, displayData);
SAME_FIELD(wfpSession, Flags, FWPM_SESSION0, flags);
SAME_FIELD(wfpSession, Timeout, FWPM_SESSION0, txnWaitTimeoutInMSec);
SAME_FIELD(wfpSession, ProcessID, FWPM_SESSION0, processId);
// With 64-bit pointers, ProcessID ends at 44 and this pointer starts at 48. The offsets given for
// the structures below assume the same pointer size.
SAME_FIELD(wfpSession, SID, FWPM_SESSION0, sid);
SAME_FIELD(wfpSession, Username, FWPM_SESSION0, username);
SAME_FIELD(wfpSession, KernelMode, FWPM_SESSION0, kernelMode);

SAME_SIZE(wfpBlob, FWP_BYTE_BLOB);
SAME_FIELD(wfpBlob, Size, FWP_BYTE_BLOB, size);
// The bytes are held by pointer, so the memory behind it must stay valid while a call reads the
// blob.
SAME_FIELD(wfpBlob, Data, FWP_BYTE_BLOB, data);

SAME_SIZE(wfpValue, FWP_VALUE0);
SAME_FIELD(wfpValue, Type, FWP_VALUE0, type);
// The header's uint64 member is itself a pointer, so 64-bit numbers are passed by address, while
// smaller integers are stored in the union directly.
SAME_FIELD(wfpValue, Value, FWP_VALUE0, uint64);
// One type of ours serves both as a filter value and as a condition value, so it is checked
// against both of the system's types.
SAME_SIZE(wfpValue, FWP_CONDITION_VALUE0);
SAME_FIELD(wfpValue, Type, FWP_CONDITION_VALUE0, type);
SAME_FIELD(wfpValue, Value, FWP_CONDITION_VALUE0, uint64);

SAME_SIZE(wfpCondition, FWPM_FILTER_CONDITION0);
SAME_FIELD(wfpCondition, Key, FWPM_FILTER_CONDITION0, fieldKey);
SAME_FIELD(wfpCondition, Match, FWPM_FILTER_CONDITION0, matchType);
// The match type ends at 20, and the pointer inside the value moves this field to 24.
SAME_FIELD(wfpCondition, Value, FWPM_FILTER_CONDITION0, conditionValue);

SAME_SIZE(wfpAction, FWPM_ACTION0);
SAME_FIELD(wfpAction, Type, FWPM_ACTION0, type);
// A GUID needs only 4-byte alignment, so it follows the type at offset 4 and the action is 20
// bytes long.
SAME_FIELD(wfpAction, Key, FWPM_ACTION0, filterType);

SAME_SIZE(wfpFilter, FWPM_FILTER0);
SAME_FIELD(wfpFilter, Key, FWPM_FILTER0, filterKey);
SAME_FIELD(wfpFilter, Display, FWPM_FILTER0, displayData);
SAME_FIELD(wfpFilter, Flags, FWPM_FILTER0, flags);
SAME_FIELD(wfpFilter, Provider, FWPM_FILTER0, providerKey);
SAME_FIELD(wfpFilter, Data, FWPM_FILTER0, providerData);
SAME_FIELD(wfpFilter, Layer, FWPM_FILTER0, layerKey);
SAME_FIELD(wfpFilter, SubLayer, FWPM_FILTER0, subLayerKey);
SAME_FIELD(wfpFilter, Weight, FWPM_FILTER0, weight);
// The system reads this many entries from Conditions, stepping by the condition size checked
// above.
SAME_FIELD(wfpFilter, Count, FWPM_FILTER0, numFilterConditions);
SAME_FIELD(wfpFilter, Conditions, FWPM_FILTER0, filterCondition);
SAME_FIELD(wfpFilter, Action, FWPM_FILTER0, action);
// In the header this GUID shares a union with a 64-bit number, which raises its alignment to 8.
// The action ends at 148, but the context starts at 152; a plain GUID member would land at 148 and
// shift what follows.
SAME_FIELD(wfpFilter, Context, FWPM_FILTER0, providerContextKey);
SAME_FIELD(wfpFilter, Reserved, FWPM_FILTER0, reserved);
SAME_FIELD(wfpFilter, ID, FWPM_FILTER0, filterId);
// A typed value like Weight, not a bare integer.
SAME_FIELD(wfpFilter, EffectiveWeight, FWPM_FILTER0, effectiveWeight);

SAME_SIZE(wfpSubLayer, FWPM_SUBLAYER0);
SAME_FIELD(wfpSubLayer, Key, FWPM_SUBLAYER0, subLayerKey);
SAME_FIELD(wfpSubLayer, Display, FWPM_SUBLAYER0, displayData);
// Microsoft's fwpmtypes.h declares flags UINT32, MinGW's UINT16: the place
// is the same, the width is Microsoft's.
SAME_OFFSET(wfpSubLayer, Flags, 0, FWPM_SUBLAYER0, flags);
// SAME_FIELD would demand the two bytes of MinGW's declaration, so the width is fixed by number.
// The total size still agrees, because both widths are padded up to the provider pointer at 40.
static_assert(sizeof(wfpSubLayer::Flags) == 4);
SAME_FIELD(wfpSubLayer, Provider, FWPM_SUBLAYER0, providerKey);
SAME_FIELD(wfpSubLayer, ProviderData, FWPM_SUBLAYER0, providerData);
// A plain 16-bit number, whereas the weight of a filter is a tagged value.
SAME_FIELD(wfpSubLayer, Weight, FWPM_SUBLAYER0, weight);

// The header only declares these GUIDs as external objects, whose contents a constant expression
// cannot read, so the reference bytes are spelled out. The second argument appears in the message
// alone and is not compared.
SAME_GUID(kLayerConnectV4, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 0xc38d57d1, 0x05a7, 0x4c33, 0x90, 0x4f, 0x7f, 0xbc, 0xee,
          0xe6, 0x0e, 0x82);
SAME_GUID(kLayerConnectV6, FWPM_LAYER_ALE_AUTH_CONNECT_V6, 0x4a72393b, 0x319f, 0x44bc, 0x84, 0xc3, 0xba, 0x54, 0xdc,
          0xb3, 0xb6, 0xb4);
// A mistyped key is still a well-formed GUID that compiles, so comparing the bytes is what catches
// it here.
SAME_GUID(kConditionRemotePort, FWPM_CONDITION_IP_REMOTE_PORT, 0xc35a604d, 0xd22b, 0x4e1a, 0x91, 0xb4, 0x68, 0xf6,
          0x74, 0xee, 0x67, 0x4b);
SAME_GUID(kConditionLocalInterface, FWPM_CONDITION_IP_LOCAL_INTERFACE, 0x4cd62a49, 0x59c3, 0x4969, 0xb7, 0xf3, 0xbd,
          0xa5, 0xd3, 0x28, 0x90, 0xa4);

SAME_SIZE(wfpV4Mask, FWP_V4_ADDR_AND_MASK);
SAME_FIELD(wfpV4Mask, Address, FWP_V4_ADDR_AND_MASK, addr);
// Address and mask are both 32-bit numbers. These checks fix place and width and say nothing about
// byte order.
SAME_FIELD(wfpV4Mask, Mask, FWP_V4_ADDR_AND_MASK, mask);
SAME_SIZE(wfpV6Mask, FWP_V6_ADDR_AND_MASK);
SAME_FIELD(wfpV6Mask, Address, FWP_V6_ADDR_AND_MASK, addr);
// IPv6 has a prefix length where IPv4 has a mask. It is one byte after the 16 address bytes, so
// the structure has 17 bytes and no padding.
SAME_FIELD(wfpV6Mask, PrefixLength, FWP_V6_ADDR_AND_MASK, prefixLength);

// The numbers, against the headers' enumerations and macros.
static_assert(kSessionDynamic == 0x1);  // FWPM_SESSION_FLAG_DYNAMIC: not in MinGW's headers
// The header's action values include a flag bit besides the action number, so the comparison is
// with the complete macros.
static_assert(kActionBlock == FWP_ACTION_BLOCK && kActionPermit == FWP_ACTION_PERMIT);
static_assert(kMatchEqual == FWP_MATCH_EQUAL && kMatchNotEqual == FWP_MATCH_NOT_EQUAL &&
              kMatchFlagsAllSet == FWP_MATCH_FLAGS_ALL_SET);
// The type tag tells the system which union member to read. With a wrong tag, a pointer could be
// taken for a number or the reverse.
static_assert(kTypeEmpty == FWP_EMPTY && kTypeUint8 == FWP_UINT8 && kTypeUint16 == FWP_UINT16 &&
              kTypeUint32 == FWP_UINT32 && kTypeUint64 == FWP_UINT64 && kTypeByteArray16 == FWP_BYTE_ARRAY16_TYPE &&
              kTypeByteBlob == FWP_BYTE_BLOB_TYPE && kTypeV4Mask == FWP_V4_ADDR_MASK &&
              kTypeV6Mask == FWP_V6_ADDR_MASK);
static_assert(kFlagLoopback == FWP_CONDITION_FLAG_IS_LOOPBACK);
// These are the protocol numbers carried in IP headers: 6, 17 and 58.
static_assert(kProtocolTcp == IPPROTO_TCP && kProtocolUdp == IPPROTO_UDP && kProtocolIcmpV6 == IPPROTO_ICMPV6);

// The entry points as fwpmu.h declares them.
static_assert(std::is_same_v<decltype(Wfp::FwpmFilterDeleteById0), decltype(&::FwpmFilterDeleteById0)>);
// Comparing the whole pointer type covers the return type and every parameter, which a size
// comparison could not.
static_assert(std::is_same_v<decltype(Wfp::FwpmFreeMemory0), decltype(&::FwpmFreeMemory0)>);
// Only the pointer width is compared here, not the signature.
static_assert(sizeof(decltype(Wfp::FwpmGetAppIdFromFileName0)) == sizeof(decltype(&::FwpmGetAppIdFromFileName0)));

// The accept layers see incoming connections, the connect layers above outgoing ones; each has a
// separate key for IPv4 and IPv6.
SAME_GUID(kLayerRecvAcceptV4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, 0xe1cd9fe7, 0xf4b5, 0x4273, 0x96, 0xc0, 0x59, 0x2e,
          0x48, 0x7b, 0x86, 0x50);
SAME_GUID(kLayerRecvAcceptV6, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, 0xa3b42c97, 0x9f04, 0x4672, 0xb8, 0x7e, 0xce, 0xe9,
          0xc4, 0x83, 0x25, 0x7f);
// Matched against a byte blob, the form in which FwpmGetAppIdFromFileName0 returns an
// application's identity.
SAME_GUID(kConditionAppId, FWPM_CONDITION_ALE_APP_ID, 0xd78e1e87, 0x8644, 0x4ea5, 0x94, 0x37, 0xd8, 0x09, 0xec, 0xef,
          0xc9, 0x71);
// The same key serves both address families; the type tag of the value says whether an IPv4 or an
// IPv6 form follows.
SAME_GUID(kConditionRemoteAddress, FWPM_CONDITION_IP_REMOTE_ADDRESS, 0xb235ae9a, 0x1d64, 0x49b8, 0xa4, 0x4c, 0x5f,
          0xf3, 0xd9, 0x09, 0x50, 0x45);
SAME_GUID(kConditionProtocol, FWPM_CONDITION_IP_PROTOCOL, 0x3971ef2b, 0x623e, 0x4f9a, 0x8c, 0xb1, 0x6e, 0x79, 0xb8,
          0x06, 0xb9, 0xa7);
SAME_GUID(kConditionLocalPort, FWPM_CONDITION_IP_LOCAL_PORT, 0x0c1ba1af, 0x5765, 0x453f, 0xaf, 0x22, 0xa8, 0xf7, 0x91,
          0xac, 0x77, 0x5b);
// Tested against flag bits such as kFlagLoopback, for which a match on set bits exists beside
// plain equality.
SAME_GUID(kConditionFlags, FWPM_CONDITION_FLAGS, 0x632ce23b, 0x5167, 0x435c, 0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8,
          0x0c);
// Our own sublayers: distinct keys, one per session that may coexist.
static_assert(!sameGuid(guid(kSubLayerOutside), guid(kSubLayerConnecting)) &&
              !sameGuid(guid(kSubLayerOutside), guid(kSubLayerConnected)));

}  // namespace
}  // namespace vardel::tunnel
