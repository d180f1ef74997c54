// The block outside the tunnel against the recording WFP engine: the
// filters field by field while connecting (block and permits, no adapter)
// and connected (the adapter's permit too), with and without the local
// network, nothing left after the undo, and nothing left after a failure
// at any step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/windows/tunnel/fixture.h"
#include "tests/windows/tunnel/outside_lines.h"
#include "windows/tunnel/outside_windows.h"
#include "windows/tunnel/platform_windows.h"

namespace vardel::tunnel::testing {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

run::PeerEndpoint peer(const char* address, std::uint16_t port, bool udp) {
  return {ip::make_address(address), port, udp};
}

using OutsideFilter = Tables;

TEST_F(OutsideFilter, BlocksAllButThePermitsInADynamicSublayerOfItsOwn) {
  const std::string app = "app-id=" + ownAppId();
  const std::vector<run::PeerEndpoint> peers = {peer("192.0.2.10", 7001, false), peer("2001:db8::10", 7002, false),
                                                peer("::ffff:198.51.100.7", 9001, true)};
  const std::vector<std::string> peerLines = {
      "connect-v4 12 permit " + app + " remote-address=192.0.2.10 remote-port=7001 protocol=6",
      "connect-v6 12 permit " + app + " remote-address=2001:db8::10 remote-port=7002 protocol=6",
      "connect-v4 12 permit " + app + " remote-address=198.51.100.7 remote-port=9001 protocol=17",  // mapped: IPv4
  };
  struct Case {
    const char* name;
    std::vector<run::PeerEndpoint> peers;
    bool allowLan;
    std::vector<std::string> expected;
  } cases[] = {
      {"peers, local network allowed", peers, true, joined({loopback(), peerLines, linkServices(), lan(), block()})},
      {"peers, local network blocked", peers, false, joined({loopback(), peerLines, linkServices(), block()})},
      {"no peers (multicast discovery only)", {}, true, joined({loopback(), linkServices(), lan(), block()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto installed = OutsideBlock::install(system.wfp, {c.peers, c.allowLan}, programFile());
    ASSERT_TRUE(installed) << installed.error().message();
    const auto sessions = rec.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].flags, kSessionDynamic) << "the filters die with the process";
    const auto layers = rec.subLayers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(layers[0].key, guid(kOutsideSubLayerKey)));
    EXPECT_EQ(layers[0].weight, 0xffff) << "asked before other products' sublayers";
    EXPECT_EQ(layers[0].flags, 0u);
    EXPECT_THAT(describe(rec.filters()), ElementsAreArray(c.expected));
    EXPECT_EQ(rec.openAppIds(), 0) << "the application ID is freed";
    const auto calls = rec.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FwpmGetAppIdFromFileName0"), c.peers.empty() ? 0 : 1);
    (*installed)->close();
    EXPECT_TRUE(rec.filters().empty());
    EXPECT_TRUE(rec.subLayers().empty());
    EXPECT_EQ(rec.openEngines(), 0);
  }
}

// Connected: the adapter's permits join the block in its sublayer (a
// permit in a sublayer of its own would lose to the block); each adapter of
// a run that reconnects gets its own, and the undo takes only them.
TEST_F(OutsideFilter, TheAdaptersPermitJoinsTheBlockAndGoesAlone) {
  auto installed = OutsideBlock::install(system.wfp, {{peer("192.0.2.10", 7001, false)}, false}, programFile());
  ASSERT_TRUE(installed);
  auto& outside = **installed;
  const auto connecting = describe(rec.filters());
  for (const std::uint64_t luid : {kAdapterLuid, kAdapterLuid + 1}) {
    SCOPED_TRACE(luid);
    auto permit = outside.permitDevice(luid);
    ASSERT_TRUE(permit) << permit.error().message();
    EXPECT_THAT(describe(rec.filters()), ElementsAreArray(joined({connecting, adapterPermit(luid)})));
    EXPECT_EQ(rec.openEngines(), 1) << "in the block's own session";
    (*permit)();
    EXPECT_THAT(describe(rec.filters()), ElementsAreArray(connecting));
  }
  // An undo that comes after the block's is a no-op.
  auto late = outside.permitDevice(kAdapterLuid);
  ASSERT_TRUE(late);
  outside.close();
  const auto before = rec.calls().size();
  (*late)();
  EXPECT_EQ(rec.calls().size(), before) << "no call on a closed engine";
  EXPECT_TRUE(rec.filters().empty());
  EXPECT_EQ(rec.openEngines(), 0);
  auto afterClose = outside.permitDevice(kAdapterLuid);
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(rec.filters().empty());
}

TEST_F(OutsideFilter, AFailureAtAnyStepLeavesNothingInstalled) {
  struct Case {
    const char* function;
    int nth;
    const char* prefix;
  } cases[] = {
      {"FwpmGetAppIdFromFileName0", 1, "блокировка вне туннеля: идентификатор программы: "},
      {"FwpmEngineOpen0", 1, "блокировка вне туннеля: "},
      {"FwpmSubLayerAdd0", 1, "блокировка вне туннеля: "},
      {"FwpmFilterAdd0", 1, "блокировка вне туннеля: "},
      {"FwpmFilterAdd0", 5, "блокировка вне туннеля: "},   // the peer's permit
      {"FwpmFilterAdd0", 21, "блокировка вне туннеля: "},  // the last block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.nth));
    SetUp();
    rec.failCall(c.function, c.nth, 1764);
    auto installed = OutsideBlock::install(system.wfp, {{peer("192.0.2.10", 7001, false)}, true}, programFile());
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message(), StartsWith(c.prefix));
    EXPECT_TRUE(errorCode(installed.error(), 1764));
    EXPECT_TRUE(rec.filters().empty());
    EXPECT_TRUE(rec.subLayers().empty());
    EXPECT_EQ(rec.openEngines(), 0);
    EXPECT_EQ(rec.openAppIds(), 0);
  }
  // The 21 filters of that case, so the last one above is the block's last.
  SetUp();
  auto installed = OutsideBlock::install(system.wfp, {{peer("192.0.2.10", 7001, false)}, true}, programFile());
  ASSERT_TRUE(installed);
  EXPECT_EQ(rec.filters().size(), 21u);
  EXPECT_EQ(describe({rec.filters().back()}), std::vector<std::string>{"accept-v6 0 block"});
}

// The adapter's permit failing halfway: the block stays as it was, none of
// the permit's filters with it.
TEST_F(OutsideFilter, AFailedAdapterPermitLeavesTheBlockAsItWas) {
  auto installed = OutsideBlock::install(system.wfp, {{}, true}, programFile());
  ASSERT_TRUE(installed);
  const auto connecting = describe(rec.filters());
  rec.failCall("FwpmFilterAdd0", 3, 1764);
  auto permit = (*installed)->permitDevice(kAdapterLuid);
  ASSERT_FALSE(permit);
  EXPECT_THAT(permit.error().message(), StartsWith("разрешение для адаптера: "));
  EXPECT_TRUE(errorCode(permit.error(), 1764));
  EXPECT_THAT(describe(rec.filters()), ElementsAreArray(connecting));
  EXPECT_EQ(rec.openEngines(), 1);
}

// Beside the DNS filters: three sublayers at once, and each session's end
// leaves the others' filters.
TEST_F(OutsideFilter, LivesBesideTheDnsFilters) {
  auto early = blockDNS(system.wfp);
  ASSERT_TRUE(early);
  auto installed = OutsideBlock::install(system.wfp, {{}, true}, programFile());
  ASSERT_TRUE(installed) << installed.error().message();
  auto protect = protectDNS(system.wfp, kAdapterLuid);
  ASSERT_TRUE(protect);
  EXPECT_EQ(rec.subLayers().size(), 3u);
  (*early)();
  (*protect)();
  EXPECT_THAT(describe(rec.filters()), ElementsAreArray(joined({loopback(), linkServices(), lan(), block()})));
  (*installed)->close();
  EXPECT_TRUE(rec.filters().empty());
  EXPECT_EQ(rec.openEngines(), 0);
}

// The platform's operations: the adapter's permit needs the block (there
// is nothing to get past without it), and the block's undo ends it.
TEST_F(OutsideFilter, ThePlatformPermitsTheAdapterOnlyPastItsBlock) {
  WindowsPlatform platform(system, {});
  RecordingAdapter device(kAdapterLuid);
  auto without = platform.permitDevice(device);
  ASSERT_TRUE(without);
  EXPECT_TRUE(rec.filters().empty());
  auto undo = platform.blockOutside({{peer("2001:db8::10", 7002, true)}, false});
  ASSERT_TRUE(undo) << undo.error().message();
  auto permit = platform.permitDevice(device);
  ASSERT_TRUE(permit);
  const auto filters = describe(rec.filters());
  EXPECT_THAT(std::vector<std::string>(filters.end() - 4, filters.end()), ElementsAreArray(adapterPermit(kAdapterLuid)));
  (*permit)();
  (*undo)();
  EXPECT_TRUE(rec.filters().empty());
  EXPECT_EQ(rec.openEngines(), 0);
  auto afterwards = platform.permitDevice(device);
  ASSERT_TRUE(afterwards);
  EXPECT_TRUE(rec.filters().empty());
}

}  // namespace
}  // namespace vardel::tunnel::testing
