// The journal replayed on a real machine, in a network namespace of the
// test's own: a client "killed" after recording its interface, a route, the
// nftables blocks and the resolver file leaves nothing once the journal is
// replayed, and a replay over things already gone finds nothing to say.
// Root only.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "linux/dns_filter.h"
#include "linux/journal.h"
#include "linux/nft.h"
#include "linux/replay.h"
#include "linux/resolv_conf.h"
#include "linux/rtnl.h"

namespace vardel::linuxhost {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kOriginal = "nameserver 198.51.100.53\n";

class ReplayTest : public ::testing::Test {
 protected:
  std::unique_ptr<Netlink> nl;
  fs::path dir, journalPath;
  ResolvConf conf;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    sh("ip link set lo up && ip link add vdtest0 type veth peer name vdtest0-p && ip link set vdtest0-p up && "
       "ip link set vdtest0 up && ip addr add 198.51.100.2/24 dev vdtest0");
    auto opened = Netlink::Open();
    ASSERT_TRUE(opened) << opened.error().message();
    nl = std::move(*opened);
    char pattern[] = "/tmp/vardel-replay-test.XXXXXX";
    dir = ::mkdtemp(pattern);
    journalPath = dir / "run" / "net-1.journal";
    conf = {dir / "resolv.conf", dir / "backup"};
    std::ofstream(conf.file) << kOriginal;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // What a run makes, each change recorded as the platform does; nothing
  // is undone, as after a kill of the client and its guardian.
  void killedRun() {
    auto journal = Journal::Open(journalPath);
    ASSERT_TRUE(journal) << journal.error().message();
    const int index = static_cast<int>(::if_nametoindex("vdtest0"));
    ASSERT_GT(index, 0);
    ASSERT_TRUE((*journal)->add(LinkUndo{"vdtest0", index}));
    Route peer;
    peer.destination = ip::make_address("192.0.2.1");
    peer.prefix = 32;
    peer.ifindex = index;
    peer.gateway = ip::make_address("198.51.100.1");
    ASSERT_TRUE((*journal)->add(RouteUndo{peer}));
    ASSERT_TRUE(nl->addRoute(peer, false));
    ASSERT_TRUE((*journal)->add(TableUndo{}));
    ASSERT_TRUE(installConnectingDnsFilter());
    ASSERT_TRUE((*journal)->add(TableUndo{}));
    ASSERT_TRUE(installDnsFilter("vdtest0"));
    ASSERT_TRUE((*journal)->add(ResolvConfUndo{conf.file, conf.backupDir}));
    ASSERT_TRUE(conf.point({ip::make_address("203.0.113.53")}));
  }

  bool tablePresent() { return runNft("list table " + filterTable()).has_value(); }
};

TEST_F(ReplayTest, EverythingRecordedIsUndoneNewestFirstAndOnce) {
  killedRun();
  ASSERT_TRUE(tablePresent());
  const auto said = replayJournal(journalPath, machineUndo(*nl));
  EXPECT_EQ(said, (std::vector<std::string>{conf.file.string() + " восстановлен",
                                            "таблица nftables inet vardel удалена", "интерфейс vdtest0 удалён",
                                            "удалено маршрутов: 1"}));
  EXPECT_EQ(read(conf.file), kOriginal);
  EXPECT_FALSE(fs::exists(conf.backupDir));
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(::if_nametoindex("vdtest0"), 0u);
  auto ours = nl->ourRoutes();
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->empty());
  EXPECT_FALSE(fs::exists(journalPath));
  EXPECT_TRUE(replayJournal(journalPath, machineUndo(*nl)).empty());
}

TEST_F(ReplayTest, ThingsAlreadyGoneAreNothingToSay) {
  killedRun();
  // Somebody cleaned up by hand; an interface of the same name came back
  // under another index.
  sh("nft delete table inet vardel && ip link del vdtest0 && ip link add vdtest0 type veth peer name vdtest0-p");
  ASSERT_TRUE(conf.restore());
  EXPECT_TRUE(replayJournal(journalPath, machineUndo(*nl)).empty());
  EXPECT_NE(::if_nametoindex("vdtest0"), 0u) << "another interface than the recorded one was deleted";
  EXPECT_EQ(read(conf.file), kOriginal);
  EXPECT_FALSE(fs::exists(journalPath));
}

}  // namespace
}  // namespace vardel::linuxhost
