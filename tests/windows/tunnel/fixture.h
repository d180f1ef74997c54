// One recording system with a fake netsh and an adapter interface, fresh
// for each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/windows/support/recording_system.h"

namespace vardel::tunnel::testing {

// Tests built on the fixture reach the recorder through system, which is made over the netsh
// folder installed for that test. The adapter pair below is registered with the recorder, while
// the physical pair is only written into route rows. The text functions turn addresses and routes
// into strings that an expectation can compare.
inline constexpr std::uint64_t kAdapterLuid = 0x0123000000000001;
inline constexpr std::uint32_t kAdapterIndex = 42;
inline constexpr std::uint64_t kPhysicalLuid = 0x0006000000000002;
inline constexpr std::uint32_t kPhysicalIndex = 3;

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder outlives a single test, so earlier state must go before the adapter is added
    // below.
    rec.reset();
    root = std::filesystem::temp_directory_path() /
           ("vardel-tunnel-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    netsh = FakeNetsh::install(root);
    system = rec.system(netsh.folder);
    rec.addInterface(kAdapterLuid, kAdapterIndex);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // A default route on the physical interface, as the machine has it.
  RouteRow physicalDefault(const char* gateway) {
    const auto address = boost::asio::ip::make_address(gateway);
    RouteRow row{};
    row.InterfaceLuid = kPhysicalLuid;
    row.InterfaceIndex = kPhysicalIndex;
    row.DestinationPrefix.prefix = SocketAddress{};
    row.DestinationPrefix.prefix.family = address.is_v4() ? kFamilyV4 : kFamilyV6;
    row.NextHop = socketIP(address);
    row.ValidLifetime = row.PreferredLifetime = 0xffffffff;
    row.Metric = 25;
    row.Protocol = 2;
    return row;
  }

  RecordingSystem& rec = RecordingSystem::get();
  std::filesystem::path root;
  FakeNetsh netsh;
  System system;
};

inline std::string text(const SocketAddress& s) {
  namespace ip = boost::asio::ip;
  if (s.family == kFamilyV4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), s.rest, 4);
    return ip::address_v4(b).to_string();
  }
  ip::address_v6::bytes_type b;
  // The IPv6 address follows four bytes of flow information.
  std::memcpy(b.data(), s.rest + 4, 16);
  return ip::address_v6(b).to_string();
}

inline std::string text(const RouteRow& r) {
  return text(r.DestinationPrefix.prefix) + "/" + std::to_string(r.DestinationPrefix.length) + " via " +
         text(r.NextHop) + " if " + std::to_string(r.InterfaceLuid);
}

}  // namespace vardel::tunnel::testing
