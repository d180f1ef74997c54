// The Linux store: the config folder, owner-only files, the fresh store,
// the file-size rule, the reader's errors, failed saves, and crash safety (a
// writer killed with SIGKILL in the middle of saves, many times over).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "profile/json.h"
#include "profile/store.h"

namespace vardel::profile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Keeps an environment variable as it was.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every entry of a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = readFile(e.path());
  return out;
}

int tempFiles(const fs::path& dir, bool remove) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("profiles-") && name.ends_with(".tmp")) {
      ++n;
      if (remove) fs::remove(e.path());
    }
  }
  return n;
}

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Profile profileNo(int i) {
  return Profile{"Профиль " + std::to_string(i), "200::" + std::to_string(i % 9000 + 1), 3128,
                 {"tcp://198.51.100.1:9001", "tls://[200::2]:443?sni=n" + std::to_string(i)}};
}

class LinuxStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vardel-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    dir_ = root_ / "config" / "vardel";
    file_ = dir_ / "profiles.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  EnvGuard home_{"HOME"};
  fs::path root_, dir_, file_;
};

TEST_F(LinuxStore, DirectoryFollowsXdgThenHome) {
  auto d = Directory();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, dir_);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(root_ / "config"), 0700u);  // created parents too

  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // the XDG rules ignore it
  d = Directory();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, root_ / "home" / ".config" / "vardel");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*Directory(), root_ / "home" / ".config" / "vardel");
}

TEST_F(LinuxStore, DirectoryTightensAnOpenFolder) {
  fs::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(Directory());
  EXPECT_EQ(modeOf(dir_), 0700u);
}

TEST_F(LinuxStore, DirectoryFailsOverAFile) {
  fs::create_directories(root_ / "config");
  writeFile(dir_, "x");
  auto d = Directory();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().has(ErrorCode{ErrorKind::Errno, ENOTDIR})) << d.error().message();
}

TEST_F(LinuxStore, FirstStartGivesFreshSeedAndWritesNothing) {
  auto s = Load();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Seed.size(), 64u);
  EXPECT_EQ(s->Seed.find_first_not_of("0123456789abcdef"), std::string::npos) << s->Seed;
  EXPECT_EQ(s->Selected, 0);
  EXPECT_TRUE(s->Profiles.empty());
  EXPECT_TRUE(s->Validate());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_NE(again->Seed, s->Seed);
}

TEST_F(LinuxStore, SaveThenLoadRoundTrips) {
  Store s{kSeedHex, 1, {profileNo(1), profileNo(2)}};
  ASSERT_TRUE(Save(s));
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(readFile(file_), *encodeStore(s));
  auto back = Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // A second save replaces the first.
  s.Profiles.pop_back();
  s.Selected = 0;
  ASSERT_TRUE(Save(s));
  EXPECT_EQ(*Load(), s);
  EXPECT_EQ(tempFiles(dir_, false), 0);
  EXPECT_EQ(snapshot(dir_).size(), 1u);
}

TEST_F(LinuxStore, SaveKeepsTheFileOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const Status saved = Save(Store{kSeedHex, 0, {}});
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(dir_), 0700u);
}

TEST_F(LinuxStore, FileSizeLimits) {
  ASSERT_TRUE(Directory());
  writeFile(file_, "");
  EXPECT_EQ(Load().error().message(), "повреждён файл профилей");
  writeFile(file_, std::string(kMaxFileBytes + 1, ' '));
  EXPECT_EQ(Load().error().message(), "повреждён файл профилей");
  // Exactly 2 MiB is read: a valid store padded with white space loads.
  const Store s{kSeedHex, 3, {profileNo(7)}};
  std::string text = *encodeStore(s);
  text.resize(kMaxFileBytes, ' ');
  writeFile(file_, text);
  auto back = Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  text.back() = 'x';
  writeFile(file_, text);
  EXPECT_EQ(Load().error().message(), "json: extra data (offset 2097151)");
}

TEST_F(LinuxStore, LenientMembersAndReaderErrors) {
  ASSERT_TRUE(Directory());
  writeFile(file_, "{\"Seed\":\"" + kSeedHex + "\",\"SELECTED\":2,\"window\":[1,2]}");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Store{kSeedHex, 2, {}}));

  writeFile(file_, "{\"seed\":\"" + kSeedHex +
                       "\",\"profiles\":[{\"name\":\"n\",\"host\":\"200::1\","
                       "\"port\":\"8080\",\"peers\":[]}]}");
  EXPECT_EQ(Load().error().message(), "json: profiles[0].port: expected an integer, found a string");

  writeFile(file_, "{\"seed\":\"" + kSeedHex.substr(0, 62) + "\"}");  // 31 bytes
  EXPECT_EQ(Load().error().message(), "повреждён ключ встроенного узла");
}

TEST_F(LinuxStore, InvalidStoreIsNotSaved) {
  ASSERT_TRUE(Save(Store{kSeedHex, 0, {profileNo(1)}}));
  const auto before = snapshot(dir_);
  const Status s = Save(Store{kSeedHex, 0, std::vector<Profile>(101, profileNo(1))});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "слишком много профилей");
  EXPECT_EQ(snapshot(dir_), before);

  fs::remove(file_);
  EXPECT_EQ(Save(Store{"00", 0, {}}).error().message(), "повреждён ключ встроенного узла");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LinuxStore, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(file_ / "inside");  // rename onto a non-empty folder fails
  const Status s = Save(Store{kSeedHex, 0, {}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().has(ErrorKind::Errno)) << s.error().message();
  EXPECT_TRUE(s.error().message().starts_with("rename ")) << s.error().message();
  EXPECT_EQ(tempFiles(dir_, false), 0);
}

// Store number i of the writer: its content follows from Selected alone, and
// it is large enough (tens to hundreds of KiB) that a kill often lands inside
// a write.
Store storeNo(std::int64_t i) {
  Store s{kSeedHex, i, {}};
  const int count = 20 + static_cast<int>(i % 81);
  for (int k = 0; k < count; ++k) {
    Profile p = profileNo(static_cast<int>(i) * 100 + k);
    p.Peers.clear();
    for (int j = 0; j < 16; ++j) {
      p.Peers.push_back("tls://[200::" + std::to_string(j + 1) + "]:443/" +
                        std::string(60, static_cast<char>('a' + (i + k) % 26)));
    }
    s.Profiles.push_back(std::move(p));
  }
  return s;
}

TEST_F(LinuxStore, KilledWriterLeavesOldOrNewStore) {
  constexpr int kMaxKills = 150;
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  std::mt19937 rng(std::random_device{}());
  // Kills spread over about two saves of a middling store, as long as one
  // takes in this build on this machine (a sanitizer build is many times
  // slower), and over at least 30 ms.
  const Store middling = storeNo(50);
  const auto timed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Save(middling));
  const auto saveUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed);
  std::uniform_int_distribution<int> delayUs(0, std::max(30000, static_cast<int>(2 * saveUs.count())));

  std::int64_t last = 0;
  ASSERT_TRUE(Save(storeNo(0)));
  int kills = 0, interrupted = 0;
  for (; kills < kMaxKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    const std::int64_t from = last + 1;
    // The writer says when its first save begins, so that the kill's delay
    // counts from there however slowly the build makes its stores (a
    // sanitizer build under load spends the whole delay building the first).
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // The writer saves stores from..∞ until killed (or after 20 s).
      const auto stop = std::chrono::steady_clock::now() + 20s;
      for (std::int64_t i = from; std::chrono::steady_clock::now() < stop; ++i) {
        const Store next = storeNo(i);
        if (i == from) (void)!::write(ready[1], "s", 1);
        if (!Save(next)) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    pollfd started{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&started, 1, 10000), 1) << "the writer did not start saving within 10 s";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    auto got = Load();
    ASSERT_TRUE(got) << "after kill " << kills << ": " << got.error().message();
    ASSERT_GE(got->Selected, last) << "the store went back in time";
    ASSERT_TRUE(got->Selected == last || got->Selected >= from);
    ASSERT_EQ(*got, storeNo(got->Selected)) << "a mixed store after kill " << kills;
    last = got->Selected;
    interrupted += tempFiles(dir_, true) > 0 ? 1 : 0;
  }
  std::printf("%d kills, %d in the middle of a save, %lld stores written\n", kills, interrupted,
              static_cast<long long>(last));
  EXPECT_GE(kills, 20);
  EXPECT_GT(last, 0) << "the writer never completed a save";
#ifndef __SANITIZE_ADDRESS__
  // In a sanitizer build the encoding takes nearly all of a save, and kills
  // land in the short write itself too rarely to count on: there the run
  // checks the stores and memory, the plain build that kills land inside.
  EXPECT_GT(interrupted, 0) << "no kill landed inside a save";
#endif
}

}  // namespace
}  // namespace vardel::profile
