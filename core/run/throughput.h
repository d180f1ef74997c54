// The live figures of a connection as people read them: rates over the last
// seconds from totals sampled once a second (on the interface thread, or
// vardel-linux's status loop: never on the data path), sizes and rates in
// the Russian number format, and the overlay node's peers as lines.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/run/run.h"

namespace vardel::run {

inline constexpr std::string_view kPeersHeading = "Пиры Yggdrasil:";

// "0 Б", "512 Б", "2,4 МБ", "180 КБ": binary units up to ГБ, one decimal
// (with a comma) below 10, whole numbers from 10; never four digits.
std::string formatBytes(std::uint64_t bytes);
// The same with "/с": "2,4 МБ/с".
std::string formatRate(double bytesPerSecond);
// "12 мс", "0,4 мс"; "—" when the node does not know it yet.
std::string formatRtt(std::chrono::microseconds rtt);

struct Rates {
  double down = 0, up = 0;  // bytes per second
};

// Rates over the last `window` from running totals read now and then. A
// total that goes back (a peer link went down or came back afresh) starts
// the measure anew rather than showing a negative or a leap.
class RateMeter {
 public:
  explicit RateMeter(Clock::duration window = std::chrono::seconds(3)) : window_(window) {}
  void add(Clock::time_point at, std::uint64_t downloaded, std::uint64_t uploaded);
  Rates rates() const;
  void clear() { samples_.clear(); }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t down, up;
  };
  Clock::duration window_;
  std::deque<Sample> samples_;
};

// The bytes that move while data flows: the sums over the node's links
// (received is the download). The relayed counters grow only as relays end.
struct LinkTotals {
  std::uint64_t received = 0, sent = 0;
};
LinkTotals linkTotals(const std::vector<PeerTraffic>& peers);

// "↓ 2,4 МБ/с  ↑ 180 КБ/с  ·  пиры 2 из 3"
std::string throughputLine(const Rates& rates, const std::vector<PeerTraffic>& peers);

// "tls://203.0.113.2:7002  подключён  RTT 12 мс  ↓ 1,2 МБ  ↑ 300 КБ", or
// "…  не подключён" for a peer whose link is down.
std::string peerLine(const PeerTraffic& peer);
// One peerLine per peer, joined by line breaks; "нет пиров" for none.
std::string peerLines(const std::vector<PeerTraffic>& peers);

}  // namespace vardel::run
