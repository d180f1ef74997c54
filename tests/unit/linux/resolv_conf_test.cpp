// The resolver file while connected: what is saved, what is written, what
// comes back, also after a crash at any step, for a plain file, a symbolic
// link and no file at all. Works on files in a temporary folder.
#include "linux/resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace vardel::linuxhost {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

const std::vector<ip::address> kServers = {ip::make_address("203.0.113.53"), ip::make_address("2001:db8::53")};
constexpr const char* kOriginal = "nameserver 198.51.100.53\noptions timeout:1 attempts:1\n";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ResolvConfTest : public ::testing::Test {
 protected:
  fs::path dir;
  ResolvConf conf;

  void SetUp() override {
    char pattern[] = "/tmp/vardel-resolv-test.XXXXXX";
    dir = ::mkdtemp(pattern);
    conf = {dir / "resolv.conf", dir / "backup"};
  }
  void TearDown() override { fs::remove_all(dir); }
  void writeOriginal(mode_t mode = 0640) {
    std::ofstream(conf.file) << kOriginal;
    ::chmod(conf.file.c_str(), mode);
  }
  std::string ours() const {
    return "# vardel-linux while connected; original saved in " + conf.backupDir.string() +
           "\nnameserver 203.0.113.53\nnameserver 2001:db8::53\n";
  }
};

TEST_F(ResolvConfTest, PlainFileIsRewrittenInPlaceAndComesBack) {
  writeOriginal();
  struct stat st0;
  ::stat(conf.file.c_str(), &st0);
  auto undo = conf.point(kServers);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(read(conf.file), ours());
  struct stat st1;
  ::stat(conf.file.c_str(), &st1);
  EXPECT_EQ(st1.st_ino, st0.st_ino) << "a bind-mounted file cannot be replaced, only rewritten";
  (*undo)();
  EXPECT_EQ(read(conf.file), kOriginal);
  ::stat(conf.file.c_str(), &st1);
  EXPECT_EQ(st1.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(conf.backupDir));
}

TEST_F(ResolvConfTest, SymbolicLinkAndAbsentFileComeBackAsTheyWere) {
  fs::create_symlink("../run/resolvconf/resolv.conf", conf.file);
  auto undo = conf.point(kServers);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_FALSE(fs::is_symlink(conf.file));
  EXPECT_EQ(read(conf.file), ours());
  (*undo)();
  ASSERT_TRUE(fs::is_symlink(conf.file));
  EXPECT_EQ(fs::read_symlink(conf.file), "../run/resolvconf/resolv.conf");

  fs::remove(conf.file);
  undo = conf.point(kServers);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(read(conf.file), ours());
  (*undo)();
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf.file)));
}

TEST_F(ResolvConfTest, AfterACrashTheNextStartRestoresTheOriginal) {
  writeOriginal();
  ASSERT_TRUE(conf.point(kServers));  // the client dies: no undo
  // The next start restores from the folder its journal names.
  auto restored = conf.restore();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(read(conf.file), kOriginal);
  EXPECT_FALSE(fs::exists(conf.backupDir));
  auto again = conf.restore();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // point() over a leftover (its journal gone with a reboot) saves the
  // original, never our own file; the file names the old folder.
  ASSERT_TRUE(conf.point(kServers));
  ResolvConf next{conf.file, dir / "backup2"};
  auto undo = next.point(kServers);
  ASSERT_TRUE(undo) << undo.error().message();
  (*undo)();
  EXPECT_EQ(read(conf.file), kOriginal);
  EXPECT_FALSE(fs::exists(conf.backupDir));
}

TEST_F(ResolvConfTest, LeftoverWithoutItsBackupIsReportedAndKept) {
  writeOriginal();
  ASSERT_TRUE(conf.point(kServers));
  fs::remove_all(conf.backupDir);
  auto restored = conf.restore();
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().message().find("нет сохранённой копии"), std::string::npos);
  EXPECT_EQ(read(conf.file), ours());
  auto pointed = conf.point(kServers);
  ASSERT_FALSE(pointed) << "our own file saved as the original";
  EXPECT_NE(pointed.error().message().find("нет сохранённой копии"), std::string::npos);
  EXPECT_EQ(read(conf.file), ours());
}

// A kill can come between any two steps of point() or of its undo; each
// state it leaves is set up here from a finished point() and put right by
// restore().
TEST_F(ResolvConfTest, AKillAtAnyStepIsPutRight) {
  const struct {
    const char* moment;
    bool link;                       // the original is a symbolic link
    std::function<void(const ResolvConf&)> cut;  // from "pointed" back to the moment
    bool putBack;                    // restore() had to put the original back
  } cases[] = {
      {"backup saved, file not yet written", false, [](const ResolvConf& c) { std::ofstream(c.file) << kOriginal; },
       false},
      {"link saved and removed, file not yet written", true, [](const ResolvConf& c) { fs::remove(c.file); }, true},
      {"file written", false, [](const ResolvConf&) {}, true},
      {"link replaced by our file", true, [](const ResolvConf&) {}, true},
      {"undo wrote the original, backup not yet removed", false,
       [](const ResolvConf& c) { std::ofstream(c.file) << kOriginal; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    fs::remove(conf.file);
    if (c.link) {
      fs::create_symlink("../run/resolvconf/resolv.conf", conf.file);
    } else {
      std::ofstream(conf.file) << kOriginal;
    }
    ASSERT_TRUE(conf.point(kServers));
    c.cut(conf);
    auto restored = conf.restore();
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, c.putBack);
    if (c.link) {
      ASSERT_TRUE(fs::is_symlink(conf.file));
      EXPECT_EQ(fs::read_symlink(conf.file), "../run/resolvconf/resolv.conf");
    } else {
      EXPECT_EQ(read(conf.file), kOriginal);
    }
    EXPECT_FALSE(fs::exists(conf.backupDir));
  }
}

}  // namespace
}  // namespace vardel::linuxhost
