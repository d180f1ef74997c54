// The undo journal: its records as written and read back, the lines the
// reader refuses (and keeps), the file after a kill at any moment, and the
// replay's order, its failures and its second run. Works on files in a
// temporary folder; the machine's own undo is in replay_test.
#include "linux/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "linux/replay.h"

namespace vardel::linuxhost {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// A file that is missing or cannot be opened reads as an empty string, so the tests ask fs::exists
// when absence matters.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets neither table nor protocol; records formatted from such a route read "table 254 proto 86".
// The addresses must be well formed, since make_address throws on others.
Route route(const char* destination, int prefix, int ifindex, const char* gateway = nullptr) {
  Route r;
  r.destination = ip::make_address(destination);
  r.prefix = prefix;
  r.ifindex = ifindex;
  if (gateway) r.gateway = ip::make_address(gateway);
  return r;
}

// Gives each test an empty folder of its own and removes it afterwards, so no journal carries over
// from one test to the next.
class JournalTest : public ::testing::Test {
 protected:
  fs::path dir, path;
  void SetUp() override {
    char pattern[] = "/tmp/vardel-journal-test.XXXXXX";
    // mkdtemp writes the name it made into its argument, hence an array and not a string literal.
    dir = ::mkdtemp(pattern);
    // The "run" folder is not made here: tests that write the file themselves create it first, the
    // others leave that to the journal.
    path = dir / "run" / "net-1.journal";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Returns null after a failed expectation, because ASSERT works only in functions returning
  // void; callers therefore assert the pointer before using it.
  std::shared_ptr<Journal> open() {
    auto j = Journal::Open(path);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : nullptr;
  }
};

TEST(UndoRecord, EachKindReadsBackAsWritten) {
  const struct {
    UndoRecord record;
    const char* text;
  } cases[] = {
      {RouteUndo{route("192.0.2.1", 32, 2, "198.51.100.1")},
       "route inet 192.0.2.1/32 dev 2 via 198.51.100.1 table 254 proto 86"},
      {RouteUndo{route("0.0.0.0", 1, 7)}, "route inet 0.0.0.0/1 dev 7 table 254 proto 86"},
      {RouteUndo{route("2001:db8::1", 128, 3, "fe80::1")},
       "route inet6 2001:db8::1/128 dev 3 via fe80::1 table 254 proto 86"},
      {RouteUndo{route("8000::", 1, 7)}, "route inet6 8000::/1 dev 7 table 254 proto 86"},
      {TableUndo{}, "nft table inet vardel"},
      {LinkUndo{"vardel0", 7}, "link vardel0 index 7"},
      {ResolvConfUndo{"/etc/resolv.conf", "/var/lib/vardel/net-4026531840"},
       "resolv.conf /etc/resolv.conf backup /var/lib/vardel/net-4026531840"},
      {ResolvedUndo{7}, "resolved link 7"},
  };
  // Compares through the text, once as formatted and once after parsing and formatting again, so
  // whatever the text holds must survive the reading.
  for (const auto& c : cases) {
    EXPECT_EQ(formatRecord(c.record), c.text);
    auto back = parseRecord(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(formatRecord(*back), c.text);
  }
}

// The reader is strict about form as well as values: an extra word, an upper-case IPv6 address,
// "..", a trailing slash or a prefix of 33 for IPv4 is enough to refuse a line. Interface names
// are held to what Linux allows, at most 15 characters. Each row gives only a part of the message,
// which is searched for.
TEST(UndoRecord, WhatIsNotUnderstoodIsRefusedSayingWhy) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"", "неизвестный вид записи"},
      {"ip route del 192.0.2.1", "неизвестный вид записи «ip»"},
      {"route inet 192.0.2.1/32 dev 2 table 254", "ждётся «route"},
      {"route inet 192.0.2.1/32 dev 2 table 254 proto 86 extra", "ждётся «route"},
      {"route inet4 192.0.2.1/32 dev 2 table 254 proto 86", "семейство «inet4»"},
      {"route inet 2001:db8::1/128 dev 2 table 254 proto 86", "не адрес IPv4"},
      {"route inet6 2001:DB8::1/128 dev 2 table 254 proto 86", "не адрес IPv6"},
      {"route inet 192.0.2.1 dev 2 table 254 proto 86", "без длины префикса"},
      {"route inet 192.0.2.1/33 dev 2 table 254 proto 86", "длина префикса: «33»"},
      {"route inet 192.0.2.1/32 dev 0 table 254 proto 86", "интерфейс: «0»"},
      {"route inet 192.0.2.1/32 dev 2x table 254 proto 86", "интерфейс: «2x»"},
      {"route inet 192.0.2.1/32 dev 2 via 2001:db8::1 table 254 proto 86", "шлюз «2001:db8::1»"},
      {"route inet 192.0.2.1/32 dev 2 table 100 proto 86", "таблица 100 — не главная"},
      {"route inet 192.0.2.1/32 dev 2 table 254 proto 4", "протокол 4 — не наш"},
      {"nft table inet filter", "ждётся «nft table inet vardel»"},
      {"link vardel0 index -1", "номер: «-1»"},
      {"link ../x index 3", "не имя интерфейса"},
      {"link averylonginterfacename index 3", "не имя интерфейса"},
      {"resolv.conf etc/resolv.conf backup /var/lib/vardel/x", "не полный путь"},
      {"resolv.conf /etc/../etc/shadow backup /var/lib/vardel/x", "не полный путь"},
      {"resolv.conf /etc/resolv.conf backup /var/lib/vardel/", "не полный путь"},
      {"resolv.conf /etc/resolv.conf", "ждётся «resolv.conf"},
      {"resolved link 0", "интерфейс: «0»"},
  };
  for (const auto& c : cases) {
    auto parsed = parseRecord(c.line);
    ASSERT_FALSE(parsed) << "accepted: " << c.line;
    EXPECT_NE(parsed.error().message().find(c.why), std::string::npos)
        << c.line << " → " << parsed.error().message();
  }
}

TEST_F(JournalTest, TheFileHoldsWhatIsInPlaceAndGoesWithTheLast) {
  auto journal = open();
  ASSERT_TRUE(journal);
  EXPECT_FALSE(fs::exists(path)) << "nothing recorded, no file";
  // The same record is added twice, as by two blocks sharing the table; each add has its own id,
  // but the file shows the line once.
  auto table1 = journal->add(TableUndo{});
  auto r = journal->add(RouteUndo{route("192.0.2.1", 32, 2)});
  auto table2 = journal->add(TableUndo{});
  ASSERT_TRUE(table1 && r && table2);
  EXPECT_EQ(read(path), "nft table inet vardel\nroute inet 192.0.2.1/32 dev 2 table 254 proto 86\n");
  // The line stands where its oldest remaining add is. The adds were table, route, table; without
  // the first, the route comes before the table. The order matters because the replay undoes from
  // the end.
  journal->remove(*table1);
  EXPECT_EQ(read(path), "route inet 192.0.2.1/32 dev 2 table 254 proto 86\nnft table inet vardel\n")
      << "the table's record stays while a block holds it";
  journal->remove(*table2);
  EXPECT_EQ(read(path), "route inet 192.0.2.1/32 dev 2 table 254 proto 86\n");
  // With no record left the file itself goes, while its folder stays.
  journal->remove(*r);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(path.parent_path())) << "no temporary file left";
}

TEST_F(JournalTest, ARecordThatCouldNotBeReadBackIsNeverWritten) {
  auto journal = open();
  ASSERT_TRUE(journal);
  // One record per rule: a space would split the path into two words, the same goes for the
  // interface name, and index 0 is no interface. The reader would refuse all three lines.
  const UndoRecord unreadable[] = {ResolvConfUndo{"/etc/resolv conf", "/var/lib/vardel/x"}, LinkUndo{"bad name", 3},
                                   RouteUndo{route("192.0.2.1", 32, 0)}};
  for (const auto& record : unreadable) {
    // The refusal comes back from add as an error, before even an empty file is made.
    auto id = journal->add(record);
    ASSERT_FALSE(id) << formatRecord(record);
    EXPECT_NE(id.error().message().find("журнал отмены: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(JournalTest, LinesLeftInTheFileStayInFront) {
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so both lines are on disk before the
  // journal opens. The second is no known record, yet it must be kept word for word.
  std::ofstream(path) << "route inet 192.0.2.9/32 dev 4 table 254 proto 86\nsomething newer\n";
  auto journal = open();
  ASSERT_TRUE(journal);
  auto id = journal->add(TableUndo{});
  ASSERT_TRUE(id);
  EXPECT_EQ(read(path), "route inet 192.0.2.9/32 dev 4 table 254 proto 86\nsomething newer\nnft table inet vardel\n");
  // Takes away only the line added under this id; the earlier lines keep the file in being.
  journal->remove(*id);
  EXPECT_EQ(read(path), "route inet 192.0.2.9/32 dev 4 table 254 proto 86\nsomething newer\n");
}

TEST_F(JournalTest, AKillAtAnyMomentLeavesAWholeList) {
  // A child records and drops routes as fast as it can until it is killed;
  // whatever moment the kill hit, the file is a list the reader takes whole.
  fs::create_directories(path.parent_path());
  // The folder exists before the fork, so parent and child work on the same path.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto journal = Journal::Open(path);
    // The child leaves through _exit throughout, so it never runs the fixture's TearDown, which
    // would delete the folder under the parent.
    if (!journal) ::_exit(1);
    std::vector<Journal::Id> held;
    for (int i = 0; i < 200000; ++i) {
      // Indexes run from 1 to 1000 and then start over: 0 would be refused, and the at most 21
      // routes held at once all differ, so none share a line.
      auto id = (*journal)->add(RouteUndo{route("192.0.2.1", 32, 1 + i % 1000)});
      if (!id) ::_exit(1);
      held.push_back(*id);
      // The count grows to 21, then the oldest goes and 20 remain; from then on every turn both
      // adds and removes.
      if (held.size() > 20) {
        (*journal)->remove(held.front());
        held.erase(held.begin());
      }
    }
    ::_exit(0);
  }
  // Waits up to 2 s for the first write, since a kill before it would leave no file to look at.
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well into the writing
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // True only if the signal ended the child; running through the loop or failing in the journal
  // would show as a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill";
  auto contents = readJournal(path);
  ASSERT_TRUE(contents) << contents.error().message();
  EXPECT_TRUE(contents->refused.empty()) << contents->refused.front().line;
  // Records are dropped only above 20, so once the first is written the list is never empty. The
  // upper bound of 21 is the moment between an add and its remove.
  EXPECT_GE(contents->records.size(), 1u);
  EXPECT_LE(contents->records.size(), 21u);
}

// The replay's own rules, with an undo that reports what it was asked and
// answers from a table: the machine's undo is in replay_test.
TEST_F(JournalTest, ReplayGoesNewestFirstKeepsFailuresAndMovesRefusedLinesAside) {
  fs::create_directories(path.parent_path());
  // Well formed except for the protocol: 4 is not 86, so the reader refuses it.
  const std::string damaged = "route inet 192.0.2.1/32 dev 2 table 254 proto 4";
  std::ofstream(path) << "nft table inet vardel\n"
                      << "route inet 192.0.2.1/32 dev 2 table 254 proto 86\n"
                      << damaged << "\n"
                      << "route inet 192.0.2.2/32 dev 2 table 254 proto 86\n"
                      << "link vardel0 index 9\n"
                      << "resolv.conf /etc/resolv.conf backup /var/lib/vardel/net-1\n";
  std::vector<std::string> asked;
  // The three kinds of answer: true for undone, false for nothing left to undo, an error for a
  // failure that must be tried again.
  const std::map<std::string, Result<bool>> answers = {
      {"nft table inet vardel", true},
      {"route inet 192.0.2.1/32 dev 2 table 254 proto 86", true},
      {"route inet 192.0.2.2/32 dev 2 table 254 proto 86", true},
      {"link vardel0 index 9", false},  // gone already
      {"resolv.conf /etc/resolv.conf backup /var/lib/vardel/net-1",
       std::unexpected(Error("/etc/resolv.conf: нет сохранённой копии в /var/lib/vardel/net-1"))},
  };
  auto undo = [&](const UndoRecord& r) -> Result<bool> {
    asked.push_back(formatRecord(r));
    // at() throws for a record not in the table, so an undo asked for anything unexpected cannot
    // pass unnoticed.
    return answers.at(formatRecord(r));
  };
  const auto said = replayJournal(path, undo);
  // The file's lines from last to first, without the damaged one, which never reaches the undo.
  // The failure of the very first does not stop the rest.
  EXPECT_EQ(asked, (std::vector<std::string>{"resolv.conf /etc/resolv.conf backup /var/lib/vardel/net-1",
                                             "link vardel0 index 9", "route inet 192.0.2.2/32 dev 2 table 254 proto 86",
                                             "route inet 192.0.2.1/32 dev 2 table 254 proto 86",
                                             "nft table inet vardel"}));
  const fs::path refused = path.string() + ".refused";
  // The refused line is reported first, then the failure, then what was undone. The two routes are
  // counted in one line, and the link that was already gone gets none.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "журнал отмены " + path.string() + ": непонятная запись «" + damaged +
                          "» (маршрут: протокол 4 — не наш (86)), сохранена в " + refused.string(),
                      "resolv.conf: /etc/resolv.conf: нет сохранённой копии в /var/lib/vardel/net-1",
                      "таблица nftables inet vardel удалена",
                      "удалено маршрутов: 2",
                  }));
  EXPECT_EQ(read(refused), damaged + "\n");
  // Records answered true or false are both settled and leave the journal; only the failed one
  // remains.
  EXPECT_EQ(read(path), "resolv.conf /etc/resolv.conf backup /var/lib/vardel/net-1\n") << "kept for the next try";

  // The next try undoes it; a third finds no journal and says nothing.
  asked.clear();
  auto succeed = [&](const UndoRecord& r) -> Result<bool> {
    asked.push_back(formatRecord(r));
    return true;
  };
  // The same record now succeeds, and as it was the last, the journal file goes too.
  EXPECT_EQ(replayJournal(path, succeed), std::vector<std::string>{"/etc/resolv.conf восстановлен"});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(replayJournal(path, succeed).empty());
  // One call from the second run and none from the third.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(read(refused), damaged + "\n") << "the refused line stays where it was saved";
}

}  // namespace
}  // namespace vardel::linuxhost
