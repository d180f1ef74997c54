// The desktop program's node between connections, on real nodes whose
// peers are closed loopback ports: a session's lease ends its reads but not
// the node; only a node the user disconnected from is taken over, and only
// by a session with the same key and peers within the kept time.
#include "client/node_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/eventually.h"

namespace vardel::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::array<std::uint8_t, 32> seedOf(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

const std::vector<std::string> kPeers = {"tcp://127.0.0.1:9", "tls://127.0.0.1:9"};
const std::vector<std::string> kProfilePeers = {"tls://peer.example:9"};

// Starts real nodes and remembers the last one, which a lease keeps alive.
struct CountingStarts {
  int count = 0;
  overlay::Node* last = nullptr;
  NodeKeeper::Starter starter() {
    return [this](std::span<const std::uint8_t, 32> seed, const std::vector<std::string>& peers) {
      auto node = overlay::Node::Start(seed, peers);
      if (node) {
        ++count;
        last = node->get();
      }
      return node;
    };
  }
};

// A session's reader: blocks in Read on its own thread.
class Reader {
 public:
  explicit Reader(OverlayNode& node)
      : thread_([this, &node] {
          std::vector<std::uint8_t> buf(65535);
          got_.set_value(node.Read(buf));
        }),
        result_(got_.get_future()) {}
  ~Reader() { thread_.join(); }
  bool blocked() { return result_.wait_for(200ms) == std::future_status::timeout; }
  // The Read's end, within a bound; false when it is still blocked.
  bool failed() { return result_.wait_for(10s) == std::future_status::ready && !result_.get().has_value(); }

 private:
  std::promise<Result<std::size_t>> got_;
  std::thread thread_;
  std::future<Result<std::size_t>> result_;
};

TEST(NodeKeeper, ALeaseEndsItsReadsAndTheNextLeaseReadsTheSameNode) {
  CountingStarts starts;
  NodeKeeper keeper(kKeepNodeFor, starts.starter());
  auto first = keeper.lend(seedOf(1), kPeers);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  {
    Reader reader(**first);
    ASSERT_TRUE(reader.blocked());
    (*first)->Close();
    EXPECT_TRUE(reader.failed()) << "closing the lease did not end its Read";
  }
  EXPECT_TRUE((*first)->Peers().empty());
  EXPECT_FALSE(starts.last->Peers().empty()) << "the node stopped with its lease";
  EXPECT_TRUE(keeper.keep(kProfilePeers));
  EXPECT_TRUE(keeper.holding());

  auto second = keeper.lend(seedOf(1), kPeers);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(starts.count, 1);
  EXPECT_FALSE(keeper.holding()) << "a lent node is not kept";
  EXPECT_EQ((*second)->Address(), (*first)->Address());
  EXPECT_EQ((*second)->Peers().size(), kPeers.size());
  // The old lease reads nothing of the new session's, and the new one
  // waits for packets instead of failing on the pause that ended the old.
  std::vector<std::uint8_t> buf(65535);
  EXPECT_FALSE((*first)->Read(buf).has_value());
  EXPECT_FALSE((*first)->Write(buf).has_value());
  Reader reader(**second);
  EXPECT_TRUE(reader.blocked()) << "the taken-over node's reads still fail";
  (*first).reset();  // the old session's stack goes: the new lease keeps reading
  EXPECT_TRUE(reader.blocked());
  (*second)->Close();
  EXPECT_TRUE(reader.failed());
}

TEST(NodeKeeper, OnlyAKeptNodeWithTheSameKeyAndPeersIsTakenOver) {
  struct Case {
    const char* what;
    std::function<void(NodeKeeper&)> between;  // after the first lease closed
    std::array<std::uint8_t, 32> seed;
    std::vector<std::string> peers;
    std::chrono::milliseconds keepFor = kKeepNodeFor;
    bool takenOver;
  };
  const auto keep = [](NodeKeeper& k) { EXPECT_TRUE(k.keep(kProfilePeers)); };
  const Case cases[] = {
      {"kept, same key and peers", keep, seedOf(2), kPeers, kKeepNodeFor, true},
      {"kept, the same profile chosen again",
       [&](NodeKeeper& k) {
         keep(k);
         k.chosen(kProfilePeers);
       },
       seedOf(2), kPeers, kKeepNodeFor, true},
      {"kept, other peers", keep, seedOf(2), {"tcp://127.0.0.1:9"}, kKeepNodeFor, false},
      {"kept, other key", keep, seedOf(3), kPeers, kKeepNodeFor, false},
      {"not kept: the run failed", [](NodeKeeper&) {}, seedOf(2), kPeers, kKeepNodeFor, false},
      {"the kept time is over",
       [&](NodeKeeper& k) {
         keep(k);
         EXPECT_TRUE(eventually([&] { return !k.holding(); }, 10s));
       },
       seedOf(2), kPeers, 50ms, false},
      {"a profile with other peers chosen",
       [&](NodeKeeper& k) {
         keep(k);
         k.chosen({"tcp://other.example:9"});
       },
       seedOf(2), kPeers, kKeepNodeFor, false},
      {"ended after a failed run",
       [&](NodeKeeper& k) {
         keep(k);
         k.end();
       },
       seedOf(2), kPeers, kKeepNodeFor, false},
      {"the program exits, then keeps nothing",
       [](NodeKeeper& k) {
         k.shutdown();
         EXPECT_FALSE(k.keep(kProfilePeers));
       },
       seedOf(2), kPeers, kKeepNodeFor, false},
  };
  for (const auto& c : cases) {
    CountingStarts starts;
    NodeKeeper keeper(c.keepFor, starts.starter());
    auto first = keeper.lend(seedOf(2), kPeers);
    ASSERT_TRUE(first.has_value()) << c.what << ": " << first.error().message();
    overlay::Node* firstNode = starts.last;
    (*first)->Close();
    c.between(keeper);
    auto second = keeper.lend(c.seed, c.peers);
    ASSERT_TRUE(second.has_value()) << c.what << ": " << second.error().message();
    EXPECT_EQ(starts.count, c.takenOver ? 1 : 2) << c.what;
    // The first lease still holds its node: stopped unless taken over.
    EXPECT_EQ(firstNode->Peers().empty(), !c.takenOver) << c.what;
  }
}

TEST(NodeKeeper, EndingTheKeeperStopsItsNode) {
  CountingStarts starts;
  std::unique_ptr<OverlayNode> lease;
  {
    NodeKeeper keeper(kKeepNodeFor, starts.starter());
    auto lent = keeper.lend(seedOf(4), kPeers);
    ASSERT_TRUE(lent.has_value());
    lease = std::move(*lent);
    lease->Close();
    EXPECT_TRUE(keeper.keep(kProfilePeers));
  }
  EXPECT_TRUE(starts.last->Peers().empty());
}

// An exit while connected: the session still on the node loses it, and its
// blocked Read returns.
TEST(NodeKeeper, ShutdownEndsTheNodeUnderARunningSession) {
  NodeKeeper keeper;
  auto lent = keeper.lend(seedOf(5), kPeers);
  ASSERT_TRUE(lent.has_value());
  Reader reader(**lent);
  ASSERT_TRUE(reader.blocked());
  keeper.shutdown();
  EXPECT_TRUE(reader.failed());
  EXPECT_TRUE((*lent)->Peers().empty());
}

}  // namespace
}  // namespace vardel::client
