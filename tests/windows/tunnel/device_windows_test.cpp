// The Wintun device under Wine over our own wintun.dll double: provisioned
// by the driver step from an archive that holds the double, loaded only
// while its digest matches, driven through reads, writes and closes, and
// checked through the double's counters: every handle given back, no call
// on an ended session.
#include "windows/tunnel/device_windows.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/io_error.h"
#include "core/base/system_error.h"
#include "core/packetstack/stack.h"
#include "driver/download.h"
#include "tests/support/packets.h"
#include "tests/support/zip_writer.h"
#include "tests/windows/support/folder_double.h"
#include "tests/windows/wintun_double/wintun_double.h"

namespace vardel::tunnel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The device's whole message for a write of a wrong size, compared word for word. Empty packets,
// packets over 65,535 bytes and gathers whose total is over it all answer with this text.
constexpr const char* kBadSize = "неверный размер IP пакета";

// u8string gives char8_t in C++20, so the bytes are copied over into a plain string. The driver
// step and OpenDevice take their paths in this form.
std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}
// The way back from utf8. A path built straight from a std::string would be read in the process's
// code page on Windows, and a folder with non-ASCII letters would be missed.
fs::path fsPath(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Binary mode keeps every byte as it is on disk, which the digests and the size comparison need. A
// file that cannot be opened gives an empty string, not an error.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The doubles' files are built beside the test executables.
fs::path buildFolder() { return fsPath(driver::executablePath().value()).parent_path(); }
fs::path doubleFile() { return buildFolder() / "wintun-double" / "wintun.dll"; }
// This variant lacks the LUID export. It also serves as a second valid library with other bytes
// when a test swaps the verified file.
fs::path noLuidFile() { return buildFolder() / "wintun-double-noluid" / "wintun.dll"; }

// A temporary data folder, removed afterwards.
struct TempFolder {
  // The process ID keeps parallel runs apart and the counter keeps folders of one run apart:
  // vardel-tunnel-1234-0, then vardel-tunnel-1234-1. An earlier process may have had the same ID,
  // so anything under that name is removed before the folder is made.
  TempFolder() {
    path = fs::temp_directory_path() / fs::path("vardel-tunnel-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  // The overload with an error code is used because an exception out of a destructor would end the
  // program. What cannot be deleted stays behind without failing the test.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
  static inline int counter = 0;
};

// The driver step, fed with an archive that holds `library` as the amd64
// wintun.dll.
driver::Installed provision(const TempFolder& data, const std::string& library) {
  const std::string archive = testing::makeZip(
      {{"wintun/LICENSE.txt", "test licence"}, {"wintun/bin/amd64/wintun.dll", library}});
  driver::Options options;
  options.builtIn = archive;
  // The digest is taken from the archive just built, so the driver step's check of the archive
  // passes for whatever library the caller packs.
  options.digest = vardel::driver::sha256Hex(archive);
  options.folders = &vardel::testing::FolderDouble::get().calls();  // Wine keeps no folder security
  auto installed = driver::Ensure(Context::make(), utf8(data.path / "Vardel"), nullptr, options);
  // A function that returns a value cannot use ASSERT, so a failure is only recorded here and the
  // caller gets an empty Installed, whose paths then fail in the caller's own checks.
  EXPECT_TRUE(installed) << installed.error().message();
  return installed.value_or(driver::Installed{});
}

// The first byte 0x45 is an IPv4 header's version 4 and length of 5 words. The other bytes keep
// the fill, so a test can mark a packet with it and find the mark in byte 1. Size 0 stays empty,
// for the refused write.
Bytes packet(std::size_t size, std::uint8_t fill) {
  Bytes p(size, fill);
  if (!p.empty()) p[0] = 0x45;
  return p;
}

// What Read answers once the device is closed.
Error endOfStream() { return ioError(asio::error::eof); }

// One installed double for the whole suite; the suite holds the module, so
// its state outlives each device, and every test starts from a reset.
class DeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempFolder();
    installed_ = new driver::Installed(provision(*data_, readBytes(doubleFile())));
    // Loaded from the very path the devices open, so Windows gives both the same module and the
    // counters read here are the ones the device moves. The file must have been provisioned first.
    double_ = new WintunDouble(fsPath(installed_->library).wstring());
  }
  // The reverse of the setup order: the double lets go of the DLL before the folder goes, since
  // Windows does not delete a DLL that is still mapped.
  static void TearDownTestSuite() {
    delete double_;
    delete installed_;
    delete data_;
  }
  // A fatal failure here makes GoogleTest skip the test's body, so no test runs against a double
  // that did not load. The reset also drops failures and holds an earlier test may have left
  // armed.
  void SetUp() override {
    ASSERT_TRUE(double_->loaded());
    double_->reset();
  }

  // Returns null when the open failed, after recording why. Each caller therefore asserts on the
  // pointer before using it; tests that expect a failure call OpenDevice themselves.
  static std::shared_ptr<Device> open() {
    auto d = OpenDevice(installed_->library, installed_->librarySha256);
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(nullptr);
  }
  static const WintunDouble& wintun() { return *double_; }
  static const driver::Installed& installed() { return *installed_; }

  // Nothing left open, and nothing called on what was already gone.
  static void expectAllReleased() {
    // One snapshot for all the checks. Call this once the device is closed and the threads using
    // it have ended, or what is still in use counts as left open.
    const auto c = wintun().counts();
    EXPECT_EQ(c.openAdapters, 0);
    EXPECT_EQ(c.openSessions, 0);
    EXPECT_EQ(c.heldPackets, 0);
    EXPECT_EQ(c.unsentPackets, 0);
    // Calls made on a session already ended. The test of the double's contract makes one on
    // purpose to show that this counter moves.
    EXPECT_EQ(c.afterEnd, 0);
    EXPECT_EQ(c.unknown, 0);
  }

 private:
  // Plain pointers, so that the suite's setup and teardown decide the order of creation and
  // deletion, not the destruction of statics at exit.
  static inline TempFolder* data_ = nullptr;
  static inline driver::Installed* installed_ = nullptr;
  static inline WintunDouble* double_ = nullptr;
};

// Windows keys the network location and the interface's settings on the
// adapter's GUID: every connect asks for the same one, never a fresh one.
TEST_F(DeviceTest, EveryConnectAsksForTheSameAdapterGuid) {
  std::vector<std::string> asked;
  for (int i = 0; i < 2; ++i) {
    auto d = open();
    ASSERT_TRUE(d);
    const auto adapter = wintun().lastAdapter();
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->requestedGuid) << "no GUID: Wintun makes up a new one";
    const GUID& g = adapter->guid;
    // The text form takes 36 characters and the terminating null, so 40 are enough.
    char text[40];
    std::snprintf(text, sizeof(text), "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    asked.emplace_back(text);
    d->Close();
  }
  // The literal matters as well as the comparison below: a GUID made up once per process would be
  // equal on both connects and still change at the next start.
  EXPECT_EQ(asked[0], "3E8B1F52-9C47-4D1A-B62E-710CD45A93E8");
  EXPECT_EQ(asked[1], asked[0]);
  expectAllReleased();
}

TEST_F(DeviceTest, CarriesPacketsBothWaysAndGivesEverythingBack) {
  auto d = open();
  ASSERT_TRUE(d);
  const auto adapter = wintun().lastAdapter();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(std::wstring(adapter->name), L"Vardel");
  EXPECT_EQ(std::wstring(adapter->tunnelType), L"Vardel VPN");
  EXPECT_TRUE(adapter->requestedGuid);
  // 4 MiB. The full-ring test counts on this size to have more packets than fit.
  EXPECT_EQ(adapter->ringCapacity, 0x400000u);
  EXPECT_EQ(d->luid(), adapter->luid);
  EXPECT_EQ(d->name(), "Vardel");

  // The two packets differ in size and fill, so a device that mixed up the directions would fail
  // the comparisons.
  const Bytes in = packet(1400, 0x11), out = packet(60, 0x22);
  ASSERT_TRUE(wintun().inject(in));
  Bytes buffer(65535);
  auto n = d->Read(buffer);
  ASSERT_TRUE(n) << n.error().message();
  // Only the first n bytes belong to the packet; the rest of the buffer is untouched filler.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), in);
  auto w = d->Write(out);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, out.size());
  EXPECT_EQ(wintun().take(), out);

  d->Close();
  expectAllReleased();
  // A Close that was asked for is not a failure, so whoever waits on failures() hears nothing from
  // it.
  EXPECT_FALSE(d->failures().ready());
}

TEST_F(DeviceTest, AfterCloseReadEndsAndWriteFailsWithoutCallingWintun) {
  auto d = open();
  ASSERT_TRUE(d);
  d->Close();
  // Taken after Close, so the teardown's own calls are in it already. Equal counts for every
  // function afterwards show that neither Read nor Write reached the DLL.
  const auto before = wintun().counts();
  Bytes buffer(65535);
  auto r = d->Read(buffer);
  ASSERT_FALSE(r);
  // A closed device ends reads as a stream ends, while a write gets a bad-descriptor error, so the
  // two sides can be told apart.
  EXPECT_EQ(r.error().message(), endOfStream().message());
  auto w = d->Write(packet(100, 1));
  ASSERT_FALSE(w);
  const Error closed = ioError(asio::error::bad_descriptor);
  EXPECT_EQ(w.error().message(), closed.message());
  // The message could match by its text alone; this checks that the code is carried too.
  EXPECT_TRUE(w.error().has(*closed.code()));
  const auto after = wintun().counts();
  EXPECT_TRUE(std::equal(std::begin(before.calls), std::end(before.calls), std::begin(after.calls)));
  EXPECT_FALSE(d->failures().ready());
  expectAllReleased();
}

TEST_F(DeviceTest, CloseIsIdempotentAndALateCallWaitsForTheTeardown) {
  auto d = open();
  ASSERT_TRUE(d);
  // The first Close stops inside the teardown, at WintunEndSession.
  ASSERT_TRUE(wintun().hold("WintunEndSession"));
  auto first = std::async(std::launch::async, [&] { d->Close(); });
  ASSERT_TRUE(wintun().waitHeld());
  auto second = std::async(std::launch::async, [&] { d->Close(); });
  // The timeout is the expected result. A second Close that returned now would tell its caller the
  // adapter is gone while the first is still inside WintunEndSession.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "returned before the teardown ended";
  wintun().letGo();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // Made after the teardown: returns at once.
  d->Close();
  const auto c = wintun().counts();
  // Three Close calls, one teardown: ending the session or closing the adapter twice would act on
  // a handle already given back.
  EXPECT_EQ(c.calls[kWintunEndSession], 1);
  EXPECT_EQ(c.calls[kWintunCloseAdapter], 1);
  expectAllReleased();
}

TEST_F(DeviceTest, ABlockedReadEndsOnCloseAndCloseWaitsForIt) {
  auto d = open();
  ASSERT_TRUE(d);
  Bytes buffer(65535);
  auto reader = std::async(std::launch::async, [&] { return d->Read(buffer); });
  // The reader has found the ring empty and waits on the events.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits, for at most ten seconds, until the reader has entered the DLL once. The count can rise
  // a moment before the reader goes to sleep, and Close has to end the read in either state.
  while (wintun().counts().calls[kWintunReceivePacket] == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  d->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), endOfStream().message());
  expectAllReleased();

  // A reader inside WintunReceivePacket keeps the session alive: Close
  // waits for it to leave before it ends the session.
  wintun().reset();
  d = open();
  ASSERT_TRUE(d);
  // Armed before the reader starts, so that its first receive is the one that stops.
  ASSERT_TRUE(wintun().hold("WintunReceivePacket"));
  auto inside = std::async(std::launch::async, [&] { return d->Read(buffer); });
  ASSERT_TRUE(wintun().waitHeld());
  auto closing = std::async(std::launch::async, [&] { d->Close(); });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "Close did not wait for the reader";
  // The order is the point: while a thread is inside a receive, WintunEndSession has not even been
  // called, because it would free the ring under that thread.
  EXPECT_EQ(wintun().counts().calls[kWintunEndSession], 0);
  wintun().letGo();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(inside.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(inside.get());
  expectAllReleased();
}

TEST_F(DeviceTest, WriteSizes) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // 65,535 is the largest length the 16-bit IPv4 field can hold, so 65,536 is the first size
  // refused. Zero is refused at the other end.
  const Case cases[] = {{1, true}, {65535, true}, {65536, false}, {0, false}};
  auto d = open();
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes p = packet(c.size, 7);
    auto w = d->Write(p);
    if (c.accepted) {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(*w, c.size);
      // Compares the bytes and also empties the ring for the next case.
      EXPECT_EQ(wintun().take(), p);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), kBadSize);
    }
  }
  // A wrong size is the caller's error and is returned to it alone; the device stays usable and
  // reports no failure.
  EXPECT_FALSE(d->failures().ready());
  d->Close();
  expectAllReleased();
}

TEST_F(DeviceTest, APacketInPiecesTakesOneSlotWholeAndItsTotalSizeIsChecked) {
  auto d = open();
  ASSERT_TRUE(d);
  const Bytes whole = packet(1400, 9);
  const std::span<const std::uint8_t> all(whole);
  // 40 + 0 + 20 + 1340 bytes make the 1400 of the whole packet. The empty second piece must
  // neither end the gather nor shift what follows.
  const PacketDevice::Piece pieces[] = {all.first(40), all.subspan(40, 0), all.subspan(40, 20), all.subspan(60)};
  auto w = d->WriteGather(pieces);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, whole.size());
  // A single take gives all 1400 bytes, so the pieces were not sent as packets of their own.
  EXPECT_EQ(wintun().take(), whole);

  const Bytes big = packet(40000, 1);
  // Each piece of 40,000 bytes would pass alone; the sum, 80,000, is what goes over the limit.
  const PacketDevice::Piece tooLarge[] = {big, big};
  auto refused = d->WriteGather(tooLarge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kBadSize);
  EXPECT_FALSE(d->failures().ready());
  d->Close();
  expectAllReleased();
}

TEST_F(DeviceTest, AFullRingDropsWritesAndReportsThemSent) {
  auto d = open();
  ASSERT_TRUE(d);
  // 4 MiB of ring holds fewer than 70 packets of 65,535 bytes.
  constexpr int kWrites = 70;
  // 70 times 65,535 is 4,587,450 bytes against a ring of 4,194,304, and nobody takes any out
  // meanwhile. The later writes find no room, and still each must answer its full size, as a
  // network interface drops under load without an error.
  for (int i = 0; i < kWrites; ++i) {
    auto w = d->Write(packet(65535, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(w) << i << ": " << w.error().message();
    EXPECT_EQ(*w, 65535u);
  }
  int taken = 0;
  while (auto p = wintun().take(0)) {
    // The fill byte carries the number of the write, at most 69. What was kept must count 0, 1, 2
    // without gaps, so only the tail was dropped.
    EXPECT_EQ((*p)[1], taken) << "out of order";
    ++taken;
  }
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, kWrites);
  EXPECT_FALSE(d->failures().ready());
  d->Close();
  expectAllReleased();
}

TEST_F(DeviceTest, AShortBufferLosesThatPacketOnly) {
  auto d = open();
  ASSERT_TRUE(d);
  const Bytes big = packet(100, 1), next = packet(40, 2);
  ASSERT_TRUE(wintun().inject(big));
  ASSERT_TRUE(wintun().inject(next));
  Bytes small(64);
  // 64 bytes for a packet of 100. The device still has to give the packet back to the ring, or the
  // final check would find it held.
  auto r = d->Read(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ioError(asio::error::message_size).message());
  Bytes buffer(65535);
  auto n = d->Read(buffer);
  ASSERT_TRUE(n) << n.error().message();
  // The second read gets the 40-byte packet, which shows that the 100-byte one was consumed and
  // not offered again.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), next);
  EXPECT_FALSE(d->failures().ready());
  d->Close();
  expectAllReleased();
}

TEST_F(DeviceTest, FailuresOfReceiveAndAllocateKeepTheFirst) {
  struct Case {
    const char* name;
    const char* function;
    const char* prefix;
  };
  const Case cases[] = {
      {"read", "WintunReceivePacket", "Wintun read: "},
      {"write", "WintunAllocateSendPacket", "Wintun write: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wintun().reset();
    auto d = open();
    ASSERT_TRUE(d);
    // The failures queue up: the first call of the function gets ERROR_GEN_FAILURE and the second
    // ERROR_NOT_READY, the order the loop below expects.
    ASSERT_TRUE(wintun().failNext(c.function, ERROR_GEN_FAILURE));
    ASSERT_TRUE(wintun().failNext(c.function, ERROR_NOT_READY));
    Bytes buffer(65535);
    auto call = [&]() -> Result<std::size_t> {
      if (std::string_view(c.name) == "read") return d->Read(buffer);
      return d->Write(packet(100, 3));
    };
    for (DWORD code : {DWORD{ERROR_GEN_FAILURE}, DWORD{ERROR_NOT_READY}}) {
      auto r = call();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.prefix + systemError(code).message());
      EXPECT_TRUE(r.error().has(ErrorCode{ErrorKind::System, code}));
    }
    // Both errors went back to their callers, but failures() keeps just the earliest, which names
    // the original cause.
    auto first = d->failures().first();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->has(ErrorCode{ErrorKind::System, ERROR_GEN_FAILURE})) << first->message();
    EXPECT_FALSE(first->has(ErrorCode{ErrorKind::System, ERROR_NOT_READY})) << "the later failure is dropped";
    d->Close();
    expectAllReleased();
  }
}

TEST_F(DeviceTest, AFailedWaitIsReturnedButNotAFailure) {
  // Without a read-wait event the wait itself fails.
  ASSERT_TRUE(wintun().failNext("WintunGetReadWaitEvent", ERROR_GEN_FAILURE));
  auto d = open();
  ASSERT_TRUE(d);
  Bytes buffer(65535);
  // The ring is empty, so the read goes on to wait, and the missing event makes that wait fail.
  auto r = d->Read(buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has(ErrorKind::System)) << r.error().message();
  // Whatever code the wait gave, the message is the system's own text for it, without the "Wintun
  // read: " that a failed receive carries.
  EXPECT_EQ(r.error().message(), systemError(static_cast<std::uint32_t>(r.error().code()->value)).message());
  EXPECT_FALSE(d->failures().ready());
  d->Close();
  expectAllReleased();
}

TEST_F(DeviceTest, OpenFailuresUndoEverything) {
  struct Case {
    const char* name;
    const char* function;  // fails once, if any
    DWORD code;
    std::string message;
    // The adapter comes before the session: when the session fails, one adapter exists already and
    // has to be closed again, which the final check confirms.
    LONG64 adapters;  // created before the failure
  };
  const Case cases[] = {
      {"adapter", "WintunCreateAdapter", ERROR_ACCESS_DENIED,
       "создание адаптера Wintun: " + systemError(ERROR_ACCESS_DENIED).message(), 0},
      {"session", "WintunStartSession", ERROR_NOT_ENOUGH_MEMORY,
       "запуск Wintun: " + systemError(ERROR_NOT_ENOUGH_MEMORY).message(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wintun().reset();
    ASSERT_TRUE(wintun().failNext(c.function, c.code));
    // Called directly, since open() would record the expected failure as an error of the test.
    auto d = OpenDevice(installed().library, installed().librarySha256);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
    EXPECT_TRUE(d.error().has(ErrorCode{ErrorKind::System, c.code}));
    EXPECT_EQ(wintun().counts().adaptersCreated, c.adapters);
    expectAllReleased();
  }

  // The stop event: the system's error, unchanged.
  wintun().reset();
  DeviceSystem noEvents = systemDeviceCalls();
  // Behaves as a failed CreateEventW does: a null handle, with the reason left in the last error.
  noEvents.createEvent = [](LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) -> HANDLE {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  };
  auto d = OpenDevice(noEvents, installed().library, installed().librarySha256);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), systemError(ERROR_NO_SYSTEM_RESOURCES).message());
  EXPECT_TRUE(d.error().has(ErrorCode{ErrorKind::System, ERROR_NO_SYSTEM_RESOURCES}));
  // The session is already running when the event is made, so undoing the open includes ending it,
  // exactly once.
  EXPECT_EQ(wintun().counts().calls[kWintunEndSession], 1);
  expectAllReleased();
}

TEST_F(DeviceTest, ALibraryWithoutTheLuidFunctionCreatesNoAdapter) {
  const std::string bytes = readBytes(noLuidFile());
  TempFolder data;
  const auto installed = provision(data, bytes);
  // This library is a module of its own with its own counters, so the suite's double would show
  // nothing. Declared after the folder, it is destroyed first and releases the DLL before the
  // folder is deleted.
  WintunDouble variant(fsPath(installed.library).wstring());
  ASSERT_TRUE(variant.loaded());
  auto d = OpenDevice(installed.library, installed.librarySha256);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().has(ErrorCode{ErrorKind::System, ERROR_PROC_NOT_FOUND})) << d.error().message();
  // Not even an attempt: the functions are looked up before the first adapter is made, so a
  // library that lacks one leaves no trace.
  EXPECT_EQ(variant.counts().calls[kWintunCreateAdapter], 0);
  EXPECT_EQ(variant.counts().adaptersCreated, 0);
}

TEST_F(DeviceTest, TheDriverPackageGoesOnlyWhenNoAdapterIsOpen) {
  auto d = open();
  ASSERT_TRUE(d);
  auto refused = DeleteDriver(systemDeviceCalls(), installed().library, installed().librarySha256);
  ASSERT_FALSE(refused);
  // The refusal comes from the library while the adapter is open, and the caller gets its code.
  EXPECT_TRUE(refused.error().has(ErrorCode{ErrorKind::System, ERROR_GEN_FAILURE})) << refused.error().message();
  EXPECT_EQ(wintun().counts().driversDeleted, 0);
  d->Close();

  auto deleted = DeleteDriver(systemDeviceCalls(), installed().library, installed().librarySha256);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(wintun().counts().driversDeleted, 1);
  // Only the verified file is ever loaded for it.
  EXPECT_FALSE(DeleteDriver(systemDeviceCalls(), installed().library, std::string(64, '0')));
  // Two calls for three attempts: the one refused and the one that worked. The third was stopped
  // by the digest before the DLL was called.
  EXPECT_EQ(wintun().counts().calls[kWintunDeleteDriver], 2);
}

TEST_F(DeviceTest, LoadFailuresAreTheSystemsErrors) {
  TempFolder folder;
  const fs::path missing = folder.path / "wintun.dll";
  auto d = OpenDevice(utf8(missing), installed().librarySha256);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().has(ErrorCode{ErrorKind::System, ERROR_FILE_NOT_FOUND})) << d.error().message();

  // The right bytes, but not a library.
  const std::string text = "not a library";
  std::ofstream(missing, std::ios::binary) << text;
  // The digest is of this very text, so the check passes and the failure is the loader's own.
  d = OpenDevice(utf8(missing), vardel::driver::sha256Hex(text));
  ASSERT_FALSE(d);
  ASSERT_TRUE(d.error().has(ErrorKind::System)) << d.error().message();
  EXPECT_EQ(d.error().message(), systemError(static_cast<std::uint32_t>(d.error().code()->value)).message());
}

TEST_F(DeviceTest, LoadsALibraryNobodyHasLoadedYet) {
  // The loader maps the file while the device still holds it open.
  TempFolder data;
  const auto installed = provision(data, readBytes(doubleFile()));
  const fs::path library = fsPath(installed.library);
  // The precondition. The suite keeps its copy loaded, but from another folder, and a fresh path
  // is a separate module.
  ASSERT_EQ(GetModuleHandleW(library.wstring().c_str()), nullptr);
  auto d = OpenDevice(installed.library, installed.librarySha256);
  ASSERT_TRUE(d) << d.error().message();
  {
    // Takes a reference of its own to the module, so the counters can still be read after Close.
    // The block ends it, or the next check would find the library loaded by the test itself.
    WintunDouble loaded(library.wstring());  // the device's instance
    ASSERT_TRUE(loaded.loaded());
    EXPECT_EQ(loaded.counts().adaptersCreated, 1);
    (*d)->Close();
    EXPECT_EQ(loaded.counts().openAdapters, 0);
    EXPECT_EQ(loaded.counts().openSessions, 0);
  }
  EXPECT_EQ(GetModuleHandleW(library.wstring().c_str()), nullptr) << "Close left the library loaded";
  // Nothing holds the file any more.
  std::ofstream(library, std::ios::binary | std::ios::app) << "x";
  // The temporary stream is closed by the end of its statement, so the added byte is on disk here.
  // Had the file still been mapped or held against writers, the append would have failed and the
  // size stayed the same.
  EXPECT_EQ(fs::file_size(library), readBytes(doubleFile()).size() + 1);
}

TEST_F(DeviceTest, ALibraryChangedAfterTheCheckIsNotLoaded) {
  TempFolder data;
  const auto installed = provision(data, readBytes(doubleFile()));
  // Another valid library takes the verified one's place.
  const fs::path library = fsPath(installed.library);
  // The replacement is a library that would load without trouble, so only the comparison of its
  // digest with the recorded one can refuse it.
  fs::copy_file(noLuidFile(), library, fs::copy_options::overwrite_existing);

  auto d = OpenDevice(installed.library, installed.librarySha256);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "wintun.dll изменён после проверки");
  EXPECT_EQ(GetModuleHandleW(library.wstring().c_str()), nullptr) << "the changed file was loaded";
  // Loaded only after the check above, since this load itself makes GetModuleHandleW find the
  // path.
  WintunDouble swapped(library.wstring());
  ASSERT_TRUE(swapped.loaded());
  EXPECT_EQ(swapped.counts().adaptersCreated, 0);
}

// The loader is given the full path and System32 alone for the library's
// own dependencies; a module that is not the verified file is given back.
struct LoaderRecord {
  std::vector<std::pair<std::wstring, DWORD>> calls;
  std::wstring substitute;  // loaded instead when not empty
};
// Global because the loader hook is a plain function pointer and has no context to carry a record.
// Each use starts by clearing it.
LoaderRecord gLoader;

HMODULE WINAPI recordingLoad(LPCWSTR path, HANDLE reserved, DWORD flags) {
  // Records what the device asked for, before any substitution, and passes the flags on as they
  // came.
  gLoader.calls.emplace_back(path, flags);
  const std::wstring loaded = gLoader.substitute.empty() ? std::wstring(path) : gLoader.substitute;
  return LoadLibraryExW(loaded.c_str(), reserved, flags);
}

TEST_F(DeviceTest, LoadsByFullPathFromSystem32OnlyAndOnlyTheVerifiedFile) {
  TempFolder data;
  const auto installed = provision(data, readBytes(doubleFile()));
  const fs::path library = fsPath(installed.library);
  DeviceSystem recording = systemDeviceCalls();
  recording.loadLibraryEx = recordingLoad;

  gLoader = {};
  auto d = OpenDevice(recording, installed.library, installed.librarySha256);
  ASSERT_TRUE(d) << d.error().message();
  (*d)->Close();
  ASSERT_EQ(gLoader.calls.size(), 1u);
  EXPECT_EQ(fs::path(gLoader.calls[0].first), library);
  EXPECT_TRUE(fs::path(gLoader.calls[0].first).is_absolute());
  // Compared for equality, not as a bit among others: a further search flag would let the
  // library's dependencies be found in other folders.
  EXPECT_EQ(gLoader.calls[0].second, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));

  // The path leads the loader to another file than the one checked (as a
  // link swapped in between would): refused, and the module given back.
  TempFolder other;
  const fs::path elsewhere = other.path / "wintun.dll";
  // A copy with the same bytes, so its digest would match too. The refusal has to rest on which
  // file was loaded, not on its contents.
  fs::copy_file(doubleFile(), elsewhere);
  gLoader = {};
  gLoader.substitute = elsewhere.wstring();
  d = OpenDevice(recording, installed.library, installed.librarySha256);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "загружен не тот wintun.dll, что был проверен");
  EXPECT_EQ(GetModuleHandleW(elsewhere.wstring().c_str()), nullptr) << "the other file stayed loaded";
  // Drops the substitute, so that a later use of the hook loads what it is asked for.
  gLoader = {};
}

TEST_F(DeviceTest, CloseRacingReadersAndWritersNeverOutlivesTheSession) {
  constexpr int kRounds = 40;
  constexpr int kReaders = 3, kWriters = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    wintun().reset();
    auto d = open();
    ASSERT_TRUE(d);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&] {
        Bytes buffer(65535);
        // Has no limit of its own: Read fails once the device is closed, and that ends the thread.
        while (d->Read(buffer)) {
        }
      });
    }
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        const Bytes p = packet(200 + static_cast<std::size_t>(i), 9);
        // Nobody empties the send ring, and writes to a full ring still succeed, so the loop
        // normally runs until Close. The limit ends it in any case.
        for (int n = 0; n < 100000 && d->Write(p); ++n) {
        }
      });
    }
    threads.emplace_back([&] {
      const Bytes p = packet(300, 5);
      // Injects straight into the double, past the device, so Close does not stop it and it needs
      // the flag. Its result is ignored because a full ring or an ended session is expected here.
      for (int n = 0; n < 100000 && !stop; ++n) wintun().inject(p);
    });
    // Close once some traffic has passed, at a different moment each round.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Round 0 closes after 10 sends, round 4 after 50, round 5 after 10 again. The deadline keeps
    // a round from waiting forever when no traffic passes.
    while (wintun().counts().calls[kWintunSendPacket] < 10 * (round % 5 + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Two threads close at once, so each round also races the teardown against a second caller.
    std::thread closer([&] { d->Close(); });
    d->Close();
    closer.join();
    // Set only after both Close calls returned, so packets keep arriving during the whole
    // teardown.
    stop = true;
    for (auto& t : threads) t.join();
    // After the joins, when no thread can make another call: one that reached an ended session in
    // any of the races shows in the counts.
    expectAllReleased();
    EXPECT_FALSE(d->failures().ready());
  }
}

// The double itself, through its Wintun entry points: what the device and
// later tests rely on it to do as Wintun does.
TEST_F(DeviceTest, TheDoubleKeepsWintunsContract) {
  // Finds the module the suite already holds and takes no reference, so there is nothing to free.
  HMODULE dll = GetModuleHandleW(fsPath(installed().library).wstring().c_str());
  ASSERT_NE(dll, nullptr);
  auto get = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
  auto create = reinterpret_cast<wintun::CreateAdapterFunc>(get(wintun::kCreateAdapter));
  auto closeAdapter = reinterpret_cast<wintun::CloseAdapterFunc>(get(wintun::kCloseAdapter));
  auto start = reinterpret_cast<wintun::StartSessionFunc>(get(wintun::kStartSession));
  auto end = reinterpret_cast<wintun::EndSessionFunc>(get(wintun::kEndSession));
  auto readEvent = reinterpret_cast<wintun::GetReadWaitEventFunc>(get(wintun::kGetReadWaitEvent));
  auto receive = reinterpret_cast<wintun::ReceivePacketFunc>(get(wintun::kReceivePacket));
  auto release = reinterpret_cast<wintun::ReleaseReceivePacketFunc>(get(wintun::kReleaseReceivePacket));
  auto allocate = reinterpret_cast<wintun::AllocateSendPacketFunc>(get(wintun::kAllocateSendPacket));
  auto send = reinterpret_cast<wintun::SendPacketFunc>(get(wintun::kSendPacket));

  auto* adapter = create(L"Test", L"Test", nullptr);
  ASSERT_NE(adapter, nullptr);
  struct Capacity {
    DWORD bytes;
    bool valid;
  };
  // Valid are powers of two from 128 KiB (0x20000) to 64 MiB (0x4000000). 0x1FFFF is one byte
  // short, 0x8000000 is twice the maximum, and 0x30000 lies inside the range but is no power of
  // two.
  const Capacity capacities[] = {{0x20000, true},   {0x4000000, true},  {0x1FFFF, false},
                                 {0x8000000, false}, {0x30000, false}, {0, false}};
  for (const auto& c : capacities) {
    SCOPED_TRACE(c.bytes);
    auto* session = start(adapter, c.bytes);
    EXPECT_EQ(session != nullptr, c.valid);
    if (session == nullptr) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    } else {
      end(session);
    }
  }

  auto* session = start(adapter, 0x20000);
  ASSERT_NE(session, nullptr);
  const HANDLE event = readEvent(session);
  DWORD size = 0;
  EXPECT_EQ(receive(session, &size), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // An empty ring leaves the event unset, which lets the device sleep on it after a receive found
  // nothing.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(wintun().inject(packet(100, 1)));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "packets wait, event not set";
  BYTE* got = receive(session, &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(size, 100u);
  release(session, got);

  // 128 KiB of send ring: two packets of 65,535 bytes do not fit.
  BYTE* first = allocate(session, 65535);
  ASSERT_NE(first, nullptr);
  // The data alone, 131,070 bytes, would be just under the ring's 131,072; what the ring needs
  // beside the data is what leaves no room for the second packet.
  EXPECT_EQ(allocate(session, 65535), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  send(session, first);
  EXPECT_TRUE(wintun().take(0));
  // One byte over the largest packet. The ring is empty again by now, so the refusal is about the
  // size and not the room.
  EXPECT_EQ(allocate(session, 0x10000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  end(session);
  // A call on an ended session, made on purpose: the double answers null and counts it, which
  // gives the zero checked in the other tests its meaning. That is why this test does not end with
  // the same check.
  EXPECT_EQ(receive(session, &size), nullptr);
  EXPECT_EQ(wintun().counts().afterEnd, 1);
  closeAdapter(adapter);
}

// The adapter-side packet stack over the device: a SYN routed into the
// adapter is answered with a SYN-ACK through it.
class SharedDevice final : public PacketDevice {
 public:
  // The stack wants sole ownership of its device, while the test keeps using its own pointer. This
  // wrapper is what the stack owns; both share the device behind it.
  explicit SharedDevice(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return d_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return d_->Write(packet); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<Device> d_;
};

TEST_F(DeviceTest, TheAdapterStackAnswersThroughTheDevice) {
  auto d = open();
  ASSERT_TRUE(d);
  auto stack = packetstack::Stack::New(std::make_unique<SharedDevice>(d), {}, packetstack::StackKind::Adapter);
  ASSERT_TRUE(stack) << stack.error().message();
  (*stack)->Forward([](StreamPtr conn, Endpoint) { conn->Close(); },
                    [](std::vector<std::uint8_t>) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
                      // The stack needs an answer for DNS queries, but the test sends only a TCP
                      // segment to port 443.
                      co_return fail("no DNS here");
                    });
  const auto client = asio::ip::make_address("198.51.100.20"), server = asio::ip::make_address("192.0.2.80");
  ASSERT_TRUE(wintun().inject(testing::build(
      {.src = client, .dst = server, .sport = 40000, .dport = 443, .seq = 1000, .flags = testing::tcpflag::SYN, .payload = {}})));
  bool answered = false;
  // Packets that are not the expected answer are passed over; the assertion ends the loop when
  // none arrives in time.
  while (!answered) {
    auto p = wintun().take(10000);
    ASSERT_TRUE(p) << "no SYN-ACK";
    auto s = testing::parse(*p);
    // The SYN has sequence number 1000 and takes up one number, so the answer acknowledges 1001.
    // Addresses and ports are swapped: it comes from the server and goes to the client's port
    // 40000.
    answered = s && s->src == server && s->dport == 40000 && s->ack == 1001 &&
               s->flags == (testing::tcpflag::SYN | testing::tcpflag::ACK);
  }
  (*stack)->Close();
  // The test never closes the device itself. The adapter and session are released only if the
  // stack's Close passes through the wrapper to the device.
  expectAllReleased();
}

}  // namespace
}  // namespace vardel::tunnel
