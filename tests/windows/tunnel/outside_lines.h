// The filters of the block outside the tunnel as lines of text, and the
// lines each piece of the block gives, for the tests that read them back
// from the recording WFP engine.
#pragma once

#include <gtest/gtest.h>

#include <cwctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/windows/support/recording_system.h"
#include "windows/tunnel/outside_windows.h"

namespace vardel::tunnel::testing {

inline const std::string kOutsideSubLayerKey = "5f0d6a1e-3c7b-4e29-9a41-7d2b8c60e1f5";

inline std::string layerName(const GUID& layer) {
  const std::pair<const char*, const char*> names[] = {{"c38d57d1-05a7-4c33-904f-7fbceee60e82", "connect-v4"},
                                                       {"4a72393b-319f-44bc-84c3-ba54dcb3b6b4", "connect-v6"},
                                                       {"e1cd9fe7-f4b5-4273-96c0-592e487b8650", "accept-v4"},
                                                       {"a3b42c97-9f04-4672-b87e-cee9c483257f", "accept-v6"}};
  for (const auto& [key, name] : names) {
    if (IsEqualGUID(layer, guid(key))) return name;
  }
  return "unknown layer";
}

// "<layer> <weight> <permit|block> <condition>...", and every field that
// must be the same for all of them checked on the way.
inline std::vector<std::string> describe(const std::vector<RecordedFilter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) {
    EXPECT_EQ(f.name, "Vardel outside the tunnel");
    EXPECT_TRUE(IsEqualGUID(f.subLayer, guid(kOutsideSubLayerKey)));
    EXPECT_EQ(f.weightType, kTypeUint8);
    // No FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT: a block in another sublayer
    // (the DNS filters) still beats our permits.
    EXPECT_EQ(f.flags, 0u);
    std::string line = layerName(f.layer) + " " + std::to_string(f.weight) + " " +
                       (f.action == kActionPermit ? "permit" : f.action == kActionBlock ? "block" : "?");
    for (const auto& t : f.terms) line += " " + t;
    out.push_back(line);
  }
  return out;
}

// The application ID the double gives this program.
inline std::string ownAppId() {
  std::wstring path = programFile();
  std::string out = "\\device\\harddiskvolume1";
  for (std::size_t i = 2; i < path.size(); ++i) out.push_back(static_cast<char>(std::towlower(path[i])));
  return out;
}

inline std::vector<std::string> loopback() {
  return {"connect-v4 12 permit flags&1", "connect-v6 12 permit flags&1", "accept-v4 12 permit flags&1",
          "accept-v6 12 permit flags&1"};
}

inline std::vector<std::string> linkServices() {
  const std::string ndp = " 12 permit protocol=58 local-port=133 local-port=134 local-port=135 local-port=136";
  return {"connect-v4 12 permit protocol=17 local-port=68 remote-port=67",
          "accept-v4 12 permit protocol=17 local-port=68 remote-port=67",
          "connect-v6 12 permit protocol=17 local-port=546 remote-port=547",
          "accept-v6 12 permit protocol=17 local-port=546 remote-port=547",
          "connect-v6" + ndp,
          "accept-v6" + ndp,
          "connect-v4 10 block remote-port=53 remote-port=853",
          "connect-v6 10 block remote-port=53 remote-port=853"};
}

inline std::vector<std::string> lan() {
  const std::string v4 =
      " 8 permit remote-address=10.0.0.0/8 remote-address=172.16.0.0/12 remote-address=192.168.0.0/16"
      " remote-address=169.254.0.0/16 remote-address=224.0.0.0/24 remote-address=239.255.255.250/32"
      " remote-address=255.255.255.255/32";
  const std::string v6 = " 8 permit remote-address=fe80::/10 remote-address=fc00::/7 remote-address=ff02::/16";
  return {"connect-v4" + v4, "connect-v6" + v6, "accept-v4" + v4, "accept-v6" + v6};
}

inline std::vector<std::string> block() {
  return {"connect-v4 0 block", "connect-v6 0 block", "accept-v4 0 block", "accept-v6 0 block"};
}

inline std::vector<std::string> adapterPermit(std::uint64_t luid) {
  const std::string permit = " 12 permit local-interface=" + std::to_string(luid);
  return {"connect-v4" + permit, "connect-v6" + permit, "accept-v4" + permit, "accept-v6" + permit};
}

inline std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The block's filters (in its sublayer) among all of them.
inline std::vector<RecordedFilter> outsideOnly(const std::vector<RecordedFilter>& filters) {
  std::vector<RecordedFilter> out;
  for (const auto& f : filters) {
    if (IsEqualGUID(f.subLayer, guid(kOutsideSubLayerKey))) out.push_back(f);
  }
  return out;
}

}  // namespace vardel::tunnel::testing
