// The client layer: list numbers, the profile's choice from the saved
// store, the hooks around the run, and how a run's end is reported.
#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "profile/store.h"
#include "tests/unit/run/fake_platform.h"

namespace vardel::client {
namespace {

using ::testing::ElementsAre;
using run::testing::FakePlatform;
using run::testing::FakeSession;
using run::testing::ProbeMode;

// The text counts from 1 and the result from 0, so with three entries "3" gives 2 and "4" gives
// nothing. The whole text must be a number: "1x" is refused, not read as 1.
TEST(ParseNumber, OneBasedWithinTheList) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"1", 0}, {"3", 2}, {"0", std::nullopt}, {"4", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"1x", std::nullopt}, {"9999999", std::nullopt},
  };
  for (const auto& [text, index] : cases) EXPECT_EQ(parseNumber(text, 3), index) << text;
}

// The caller's context decides before the result does: once it is cancelled, even a failed run
// counts as Stopped and its error is not passed on. The same kind of failure under a running
// context is Failed and carries the error.
TEST(OutcomeOf, AnyEndAfterTheCallersCancelIsAStop) {
  auto running = Context::make();
  auto cancelled = Context::make();
  cancelled->cancel();
  struct Case {
    const char* what;
    ContextPtr ctx;
    Status result;
    Outcome::Kind kind;
  };
  const Case cases[] = {
      {"clean end", cancelled, Status{}, Outcome::Kind::Stopped},
      {"failure", running, fail("прокси недоступен"), Outcome::Kind::Failed},
      {"failure after cancel", cancelled, fail("прокси недоступен: context canceled"), Outcome::Kind::Stopped},
  };
  for (const auto& c : cases) {
    const auto o = outcome(c.ctx, c.result);
    EXPECT_EQ(o.kind, c.kind) << c.what;
    EXPECT_EQ(o.error.has_value(), c.kind == Outcome::Kind::Failed) << c.what;
  }
}

// Writes the host's hooks into the same journal as the fake platform, so one list shows their
// order relative to the run's own steps. It keeps only a reference, so the journal must outlive
// the host. start is what starting() answers, which lets a test refuse the run.
class RecordingHost final : public Host {
 public:
  RecordingHost(run::testing::Journal& j, Status start) : j_(j), start_(std::move(start)) {}
  std::vector<std::string> clearLeftovers() override {
    j_.add("clearLeftovers");
    return {"routes", "table"};
  }
  void leftover(const std::string& line) override { j_.add("leftover " + line); }
  Status starting() override {
    j_.add("starting");
    return start_;
  }
  void finished() override { j_.add("finished"); }

 private:
  run::testing::Journal& j_;
  Status start_;
};

// Sets up a run that ends by itself: the peer's name resolves, but the session's probe is made to
// fail. No test here has to cancel the context, so the end is reported as a failure and not as a
// stop.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.names["peer.test"] = {"192.0.2.1"};
    config.profile = profile::Profile{"test", "200:db8::1", 1080, {"tcp://peer.test:7001"}};
    // Each session shares the platform's journal and faults and takes over the failure signal. The
    // lambda captures this, so config must not be used after the fixture is gone.
    config.newSession = [this](const std::string&, FailureSignalPtr failures) -> Result<std::shared_ptr<run::Session>> {
      return std::shared_ptr<run::Session>(
          std::make_shared<FakeSession>(platform.journal, ProbeMode::Fail, platform.faults, std::move(failures)));
    };
  }
  FakePlatform platform;
  run::Config config;
};

TEST_F(Connect, ClearsLeftoversThenRunsBetweenTheHostsHooks) {
  RecordingHost host(platform.journal, {});
  const auto o = connect(Context::make(), platform, host, [](const run::StatusReport&) {}, config);
  ASSERT_EQ(o.kind, Outcome::Kind::Failed);
  EXPECT_THAT(o.error->message(), ::testing::StartsWith("прокси недоступен: probe HTTP 502"));
  const auto j = platform.journal.entries();
  // An assertion that stops the test, because the range of five entries and back() below need them
  // to exist: five opening steps and "finished" make at least six.
  ASSERT_GE(j.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(j.begin(), j.begin() + 5),
              ElementsAre("clearLeftovers", "leftover routes", "leftover table", "starting", "prepare"));
  // The closing hook comes last even though the run failed, so a host can undo in finished() what
  // it did in starting().
  EXPECT_EQ(j.back(), "finished");
}

// Leftovers are cleared before the host is asked to start, so those entries appear even here.
// After the refusal neither "prepare" nor "finished" follows: a host that did not start is not
// told that it finished.
TEST_F(Connect, AHostThatCannotStartRunsNothing) {
  RecordingHost host(platform.journal, fail("fork: no memory"));
  const auto o = connect(Context::make(), platform, host, [](const run::StatusReport&) {}, config);
  ASSERT_EQ(o.kind, Outcome::Kind::NotStarted);
  EXPECT_EQ(o.error->message(), "fork: no memory");
  EXPECT_THAT(platform.journal.entries(),
              ElementsAre("clearLeftovers", "leftover routes", "leftover table", "starting"));
}

#ifndef _WIN32
// The saved store in a private configuration folder.
class Pick : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Removing the folder first clears what an earlier process with the same id may have left.
    root = std::filesystem::temp_directory_path() / ("vardel-client-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // Copied into a string because the pointer from getenv may no longer be valid after setenv. An
    // empty optional means that the variable was not set, so TearDown unsets it instead of setting
    // it to an empty text.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved) {
      ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(root);
  }
  // Replaces the profiles and the selection but starts from the loaded store, so its other fields,
  // such as Seed, are saved back as they were. selected counts from 0 and is not checked, which
  // lets a test save an index out of range.
  void store(int selected) {
    auto s = profile::Load();
    ASSERT_TRUE(s);
    s->Profiles = {profile::Profile{"one", "200:db8::1", 1080, {"tcp://192.0.2.1:7001"}},
                   profile::Profile{"two", "200:db8::2", 2080, {"tcp://192.0.2.2:7001"}}};
    s->Selected = selected;
    ASSERT_TRUE(profile::Save(*s));
  }
  std::filesystem::path root;
  std::optional<std::string> saved;
};

TEST_F(Pick, TakesTheSelectedOrTheNumberedProfileAndSavesTheChoice) {
  // SetUp removed the folder and nothing has been stored yet, so there is no profile to choose.
  auto none = pick(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().problem, PickProblem::NoProfiles);

  // The stored index 1 is the second profile, "two", whereas the text "1" given to pick below
  // counts from 1 and means "one", saved as index 0.
  store(1);
  auto selected = pick(std::nullopt);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->profile.Name, "two");
  EXPECT_EQ(selected->seed, profile::Load()->Seed);

  auto first = pick(std::string("1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->profile.Name, "one");
  EXPECT_EQ(profile::Load()->Selected, 0) << "saved";

  // With two profiles "3" is just past the end; "0" is below the first number and "x" is no
  // number, yet all three report the same problem.
  for (const char* bad : {"3", "0", "x"}) {
    auto missing = pick(std::string(bad));
    ASSERT_FALSE(missing) << bad;
    EXPECT_EQ(missing.error().problem, PickProblem::NoSuchProfile) << bad;
  }

  store(7);  // out of range: the first
  EXPECT_EQ(pick(std::nullopt)->profile.Name, "one");
}
#endif

}  // namespace
}  // namespace vardel::client
