// The guardian started by fork and exec: what the program finds open and
// ignored, the byte of a client that cleaned up, the end of file of one
// that died, the connect lock it holds meanwhile, and a program that cannot
// start. The program is a stand-in (guard_probe) that reports to a file.
#include "linux/guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vardel::linuxhost {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls the probe's report until it ends with `tail`, for at most 10 s.
std::string reportEndingIn(const fs::path& p, const std::string& tail) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = read(p);
    if (text.ends_with(tail)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

class GuardianTest : public ::testing::Test {
 protected:
  fs::path dir, report, lockPath;

  void SetUp() override {
    char pattern[] = "/tmp/vardel-guard-test.XXXXXX";
    dir = ::mkdtemp(pattern);
    report = dir / "report";
    lockPath = dir / "net.lock";
  }
  void TearDown() override { fs::remove_all(dir); }
  Result<Guardian> start(int lockFd) { return Guardian::Start(GUARD_PROBE, {"guard_probe", report.string()}, lockFd); }
};

TEST_F(GuardianTest, ByteFromAClientThatCleanedUpAndTheLockHeldUntilThen) {
  std::optional<ConnectLock> lock;
  {
    auto taken = ConnectLock::Take(lockPath);
    ASSERT_TRUE(taken) << taken.error().message();
    lock.emplace(std::move(*taken));
  }
  const int stray = ::dup(2);  // inheritable, yet not for the guardian
  auto guardian = start(lock->fd());
  ::close(stray);
  ASSERT_TRUE(guardian) << guardian.error().message();
  EXPECT_EQ(reportEndingIn(report, ","), "fds=0,1,2,3,4 ignored=INT,TERM,HUP,PIPE,");

  // The client's own descriptor is gone; the guardian's copy keeps others out.
  lock.reset();
  auto second = ConnectLock::Take(lockPath);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyRunning);

  guardian->done();
  EXPECT_EQ(read(report), "fds=0,1,2,3,4 ignored=INT,TERM,HUP,PIPE, byte");
  EXPECT_TRUE(ConnectLock::Take(lockPath));
}

TEST_F(GuardianTest, EndOfFileFromAClientThatDied) {
  // The client is a child of the test that starts its guardian and ends
  // without a word; the guardian, with no lock handed over, has one
  // descriptor less.
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    auto guardian = start(-1);
    ::_exit(guardian ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reportEndingIn(report, "eof"), "fds=0,1,2,3 ignored=INT,TERM,HUP,PIPE, eof");
}

TEST_F(GuardianTest, ProgramThatCannotStart) {
  auto guardian = Guardian::Start((dir / "missing").string(), {"missing"});
  ASSERT_FALSE(guardian);
  EXPECT_NE(guardian.error().message().find("exec " + (dir / "missing").string()), std::string::npos)
      << guardian.error().message();
}

TEST(ClientDied, RefusesADescriptorThatIsNoPipe) {
  char pattern[] = "/tmp/vardel-guard-test.XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::unlink(pattern);
  auto onFile = clientDied(fd);
  ::close(fd);
  ASSERT_FALSE(onFile);
  EXPECT_NE(onFile.error().message().find("не канал"), std::string::npos);
}

}  // namespace
}  // namespace vardel::linuxhost
