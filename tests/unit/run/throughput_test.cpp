// The live figures: sizes, rates and round-trip times in the Russian number
// format, the rate over the last seconds, and the throughput and peer lines.
#include "core/run/throughput.h"

#include <gtest/gtest.h>

namespace vardel::run {
namespace {

using namespace std::chrono_literals;

TEST(FormatBytes, UnitsDecimalCommaAndNoFourDigits) {
  struct Case {
    std::uint64_t bytes;
    std::string shown;
  } cases[] = {
      {0, "0 Б"},
      {1, "1 Б"},
      {999, "999 Б"},
      {1000, "1,0 КБ"},  // 0,98 КБ rounds up: never "1000 Б"
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {10188, "9,9 КБ"},
      {10189, "10 КБ"},  // 9,95 КБ would print as "10,0"
      {184320, "180 КБ"},
      {1023 * 1024, "1,0 МБ"},  // 1023 КБ
      {2516582, "2,4 МБ"},
      {5ull << 30, "5,0 ГБ"},
      {2000ull << 30, "2000 ГБ"},  // the largest unit takes any figure
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.shown) << c.bytes;
}

TEST(FormatRate, PerSecondAndNeverNegative) {
  struct Case {
    double rate;
    std::string shown;
  } cases[] = {
      {0, "0 Б/с"}, {0.4, "0 Б/с"}, {-5, "0 Б/с"}, {512.6, "513 Б/с"}, {2516582, "2,4 МБ/с"}, {184320, "180 КБ/с"},
      {3.2 * (1 << 30), "3,2 ГБ/с"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRate(c.rate), c.shown) << c.rate;
}

TEST(FormatRtt, MillisecondsOrADash) {
  struct Case {
    std::chrono::microseconds rtt;
    std::string shown;
  } cases[] = {{0us, "—"}, {-3us, "—"}, {400us, "0,4 мс"}, {9940us, "9,9 мс"}, {9960us, "10 мс"}, {123456us, "123 мс"}};
  for (const auto& c : cases) EXPECT_EQ(formatRtt(c.rtt), c.shown) << c.rtt.count();
}

TEST(RateMeter, AveragesOverTheWindowAndRestartsWhenATotalGoesBack) {
  const auto t0 = Clock::time_point{} + 100s;
  RateMeter meter(3s);
  EXPECT_EQ(meter.rates().down, 0);  // nothing yet
  meter.add(t0, 0, 0);
  EXPECT_EQ(meter.rates().down, 0);  // one sample is no rate
  meter.add(t0 + 1s, 1000, 100);
  EXPECT_DOUBLE_EQ(meter.rates().down, 1000);
  EXPECT_DOUBLE_EQ(meter.rates().up, 100);
  meter.add(t0 + 2s, 5000, 100);
  meter.add(t0 + 3s, 6000, 400);
  EXPECT_DOUBLE_EQ(meter.rates().down, 2000);  // 6000 over 3 s
  EXPECT_DOUBLE_EQ(meter.rates().up, 400.0 / 3);
  meter.add(t0 + 4s, 6000, 400);  // quiet for a second: t0 leaves the window
  EXPECT_DOUBLE_EQ(meter.rates().down, 5000.0 / 3);
  meter.add(t0 + 7s, 6000, 400);
  EXPECT_DOUBLE_EQ(meter.rates().down, 0);  // quiet for the whole window
  // A link came back afresh: its bytes start at 0 again.
  meter.add(t0 + 8s, 300, 400);
  EXPECT_EQ(meter.rates().down, 0);
  meter.add(t0 + 9s, 800, 450);
  EXPECT_DOUBLE_EQ(meter.rates().down, 500);
  EXPECT_DOUBLE_EQ(meter.rates().up, 50);
  meter.clear();
  EXPECT_EQ(meter.rates().down, 0);
}

TEST(ThroughputLine, RatesAndPeersUpOfAll) {
  std::vector<PeerTraffic> peers = {{"tls://192.0.2.1:7002", true, 12ms, 1, 2},
                                    {"tcp://192.0.2.2:7001", false, {}, 0, 0},
                                    {"quic://192.0.2.3:7003", true, 3ms, 0, 0}};
  EXPECT_EQ(throughputLine({2516582, 184320}, peers), "↓ 2,4 МБ/с  ↑ 180 КБ/с  ·  пиры 2 из 3");
  EXPECT_EQ(throughputLine({}, {}), "↓ 0 Б/с  ↑ 0 Б/с  ·  пиры 0 из 0");
}

TEST(PeerLines, UpWithFiguresDownWithoutAndNone) {
  const PeerTraffic up{"tls://192.0.2.1:7002", true, 12300us, 1536, 184320};
  const PeerTraffic down{"tcp://192.0.2.2:7001", false, {}, 0, 0};
  EXPECT_EQ(peerLine(up), "tls://192.0.2.1:7002  подключён  RTT 12 мс  ↓ 1,5 КБ  ↑ 180 КБ");
  EXPECT_EQ(peerLine(down), "tcp://192.0.2.2:7001  не подключён");
  EXPECT_EQ(peerLines({up, down}), peerLine(up) + "\n" + peerLine(down));
  EXPECT_EQ(peerLines({}), "нет пиров");
}

TEST(LinkTotals, SumsEveryLink) {
  const auto t = linkTotals({{"a", true, {}, 10, 1}, {"b", false, {}, 5, 2}});
  EXPECT_EQ(t.received, 15u);
  EXPECT_EQ(t.sent, 3u);
}

}  // namespace
}  // namespace vardel::run
