// The DPAPI store under Wine: the real Win32 calls (known folder, DPAPI,
// BCrypt random, files, MoveFileExW) in a temporary local application-data
// folder, with every call routed through the store's seam so that a test can
// fail any single step or kill a writer process in the middle of a save.
#include "profile/store_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "profile/json.h"
#include "profile/store.h"
#include "tests/windows/support/folder_double.h"

namespace vardel::profile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 hex digits, 32 bytes. Tests cut it to 62 digits to get a seed that is refused, and look for
// it in the saved file to see that nothing is stored in clear.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kCorrupt = "повреждён файл профилей";
// Only the start of the message: the system's own text for the error follows it.
constexpr const char* kDecrypt = "не удалось расшифровать профили Windows: ";

// ---- The seam: real calls, with faults and records -------------------------

enum class Step {
  // CreateTemp and OpenRead both stand for createFile, which tells them apart by its disposition.
  // Freeing memory and sleeping have no step and cannot be made to fail.
  KnownFolder, CreateDirectory, Random, OpenRead, Read, Unprotect,
  Protect, CreateTemp, Write, Flush, Close, Move, Delete,
};

// The default value injects nothing, so `gFaults = {}` turns all faults off. The wrappers count
// `existing` and `times` down and clear `partialWrite`, so a plan is used up as it runs and must
// be set again for each save or load.
struct Faults {
  std::optional<Step> at;  // the step that fails
  DWORD code = 0;          // with this error
  bool crash = false;      // and every seam call after it fails too
  bool partialWrite = false;  // the first write takes half, the next one fails
  int existing = 0;        // CREATE_NEW answers "exists" this many times first
  int times = 0;           // the step fails this many times, then works (0: always)
};

// Filled by the wrappers during a save or load. Names, flags and call counts are noted before a
// fault is injected, so failed tries are counted too; output buffers are noted only when the call
// succeeded.
struct Record {
  std::vector<std::wstring> tempNames;
  int unprotects = 0, protects = 0;
  std::vector<DWORD> protectFlags, unprotectFlags, moveFlags;
  bool dpapiExtrasUsed = false;  // description, entropy or prompt passed
  std::vector<void*> unprotectOutputs, protectOutputs, freed;
  bool knownFolderArgsWrong = false;
  ULONG randomFlags = 0;
  std::vector<DWORD> sleeps;  // the waits between tries, in milliseconds
};

// Plain globals, because the functions in the Win32 table have no parameter through which a test
// could hand them its state. SetUp must reset them, or one test's faults would reach the next.
std::wstring gLocalAppData;
Faults gFaults;
bool gCrashed = false;
Record gRecord;

// Decides whether a seam call fails and, if so, sets the last error for it. With `times` 2 the
// first call fails and leaves 1, the second fails, reaches 0 and clears `at`, and the third works.
// With 0 nothing is counted down and the step goes on failing.
bool injected(Step s) {
  if (!gCrashed && gFaults.at == s) {
    if (gFaults.crash) gCrashed = true;
    if (gFaults.times > 0 && --gFaults.times == 0) gFaults.at.reset();
    SetLastError(gFaults.code);
    return true;
  }
  // After a crash every step fails, whichever it is, with a general error; the planned code is
  // given just for the call that crashed.
  if (gCrashed) {
    SetLastError(ERROR_GEN_FAILURE);
    return true;
  }
  return false;
}

const Win32& real() { return systemWin32(); }

HRESULT WINAPI knownFolder(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* out) {
  *out = nullptr;
  // This function reports through its return value, not the last error, so the planned code is
  // returned as the HRESULT.
  if (injected(Step::KnownFolder)) return static_cast<HRESULT>(gFaults.code);
  if (!IsEqualGUID(id, FOLDERID_LocalAppData) || flags != 0 || token != nullptr) {
    gRecord.knownFolderArgsWrong = true;
  }
  // One more character for the terminating zero. The memory comes from CoTaskMemAlloc like the
  // real function's, so the store can release it with CoTaskMemFree.
  const std::size_t bytes = (gLocalAppData.size() + 1) * sizeof(wchar_t);
  *out = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
  std::memcpy(*out, gLocalAppData.c_str(), bytes);
  return S_OK;
}
BOOL WINAPI createDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  if (injected(Step::CreateDirectory)) return FALSE;
  return real().createDirectory(path, sa);
}
NTSTATUS WINAPI genRandom(BCRYPT_ALG_HANDLE alg, PUCHAR buf, ULONG size, ULONG flags) {
  gRecord.randomFlags = flags;
  // The status is fixed and ignores the planned code. LoadFailuresAreReturnedAsTheyAre expects it
  // to come back translated to ERROR_GEN_FAILURE.
  if (injected(Step::Random)) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  return real().genRandom(alg, buf, size, flags);
}
HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                         DWORD attributes, HANDLE templ) {
  // CREATE_NEW marks the temporary file of a save; any other disposition counts as opening for
  // reading.
  if (disposition == CREATE_NEW) {
    // Noted before any refusal, so with `existing` 3 the list ends with four names: three answered
    // "exists" and the one that was created.
    gRecord.tempNames.push_back(path);
    if (injected(Step::CreateTemp)) return INVALID_HANDLE_VALUE;
    if (gFaults.existing > 0) {
      --gFaults.existing;
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
  } else if (injected(Step::OpenRead)) {
    return INVALID_HANDLE_VALUE;
  }
  return real().createFile(path, access, share, sa, disposition, attributes, templ);
}
BOOL WINAPI readFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD got, LPOVERLAPPED ov) {
  if (injected(Step::Read)) return FALSE;
  return real().readFile(h, buf, size, got, ov);
}
BOOL WINAPI writeFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
  // Tested before the Write fault so that the first write succeeds with half the bytes: for 101
  // bytes it takes 50 and says so in `done`. If the planned step is Write, the next call fails;
  // otherwise the store must write the remainder itself.
  if (gFaults.partialWrite) {
    gFaults.partialWrite = false;
    return real().writeFile(h, buf, size / 2, done, ov);
  }
  if (injected(Step::Write)) return FALSE;
  return real().writeFile(h, buf, size, done, ov);
}
BOOL WINAPI flushFileBuffers(HANDLE h) {
  if (injected(Step::Flush)) return FALSE;
  return real().flushFileBuffers(h);
}
BOOL WINAPI closeHandle(HANDLE h) {
  const bool fails = injected(Step::Close);
  // Kept across the real close, which may change the last error; the store has to see the injected
  // code.
  const DWORD err = GetLastError();
  real().closeHandle(h);  // the handle goes either way; only the answer is a failure
  SetLastError(err);
  return fails ? FALSE : TRUE;
}
BOOL WINAPI moveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
  gRecord.moveFlags.push_back(flags);
  if (injected(Step::Move)) return FALSE;
  return real().moveFileEx(from, to, flags);
}
BOOL WINAPI deleteFile(LPCWSTR path) {
  if (injected(Step::Delete)) return FALSE;
  return real().deleteFile(path);
}
BOOL WINAPI protectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  ++gRecord.protects;
  gRecord.protectFlags.push_back(flags);
  if (description || entropy || prompt) gRecord.dpapiExtrasUsed = true;
  if (injected(Step::Protect)) return FALSE;
  const BOOL ok = real().protectData(in, description, entropy, reserved, prompt, flags, out);
  // Noted only on success, when `out` holds a buffer that the store must free. Tests look each one
  // up in `freed`.
  if (ok) gRecord.protectOutputs.push_back(out->pbData);
  return ok;
}
BOOL WINAPI unprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                          CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  ++gRecord.unprotects;
  gRecord.unprotectFlags.push_back(flags);
  if (description || entropy || prompt) gRecord.dpapiExtrasUsed = true;
  if (injected(Step::Unprotect)) return FALSE;
  const BOOL ok = real().unprotectData(in, description, entropy, reserved, prompt, flags, out);
  if (ok) gRecord.unprotectOutputs.push_back(out->pbData);
  return ok;
}
HLOCAL WINAPI localFree(HLOCAL p) {
  gRecord.freed.push_back(p);
  return real().localFree(p);
}
// Notes the wait without waiting, so the retry tests run at full speed and can compare the exact
// delays.
void WINAPI sleep(DWORD ms) { gRecord.sleeps.push_back(ms); }

Win32 seam() {
  // Starts from the system's table, so an entry that is not replaced below stays the real call.
  Win32 api = real();
  api.getKnownFolderPath = knownFolder;
  api.createDirectory = createDirectory;
  api.genRandom = genRandom;
  api.createFile = createFile;
  api.readFile = readFile;
  api.writeFile = writeFile;
  api.flushFileBuffers = flushFileBuffers;
  api.closeHandle = closeHandle;
  api.moveFileEx = moveFileEx;
  api.deleteFile = deleteFile;
  api.protectData = protectData;
  api.unprotectData = unprotectData;
  api.localFree = localFree;
  api.sleep = sleep;
  // Wine has no reparse points: the double marks a folder as one.
  api.folders = &vardel::testing::FolderDouble::get().calls();
  return api;
}

// ---- Helpers ----------------------------------------------------------------

std::string readBytes(const fs::path& p) {
  // Binary, because text mode would change bytes of the encrypted blob. A missing file reads as an
  // empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeBytes(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Calls DPAPI directly, not through the seam: no fault reaches it and nothing is recorded. Tests
// use it to put chosen text inside a valid blob.
std::string protect(std::string_view plain) {
  // DATA_BLOB has no const form, hence the cast; the input is only read.
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The store's file is checked with this and not with load(), so an error that save and load share
// cannot hide. A blob that Windows will not decrypt gives nullopt.
std::optional<std::string> unprotect(std::string_view blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The buffer belongs to the caller once the call succeeds; it is copied out first and then
  // released.
  LocalFree(out.pbData);
  return plain;
}

// Maps each name to its content. Two equal snapshots mean that no file was added, removed, renamed
// or changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = readBytes(e.path());
  return out;
}

// Counts temporary files by their name pattern. With `remove` they are deleted as well, and the
// count still includes them.
int tempFiles(const fs::path& dir, bool remove = false) {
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

Profile profileNo(int i) {
  // The last group of the host runs from 1 to 9000, so it has at most four digits and fits an IPv6
  // group: i = 12345 gives 3345 + 1, host 200::3346. Name and second peer carry the full number
  // and keep profiles distinct.
  return Profile{"Профиль " + std::to_string(i), "200::" + std::to_string(i % 9000 + 1), 3128,
                 {"tcp://198.51.100.1:9001", "tls://[200::2]:443?sni=n" + std::to_string(i)}};
}

// Store number i of a writer; its content follows from Selected alone.
Store storeNo(std::int64_t i) {
  Store s{kSeedHex, i, {}};
  // Between 20 and 100 profiles: i = 80 gives 100, i = 81 gives 20 again. 100 must stay the top,
  // since a store of 101 is refused and the writer process would end with an error.
  const int count = 20 + static_cast<int>(i % 81);
  for (int k = 0; k < count; ++k) {
    Profile p = profileNo(static_cast<int>(i) * 100 + k);
    for (int j = 0; j < 14; ++j) {
      // Fourteen peers of about 80 characters add over 1 KB to each profile, which makes a save
      // long enough to be interrupted. The letter moves on with i, so neighbouring stores differ
      // throughout and a mixture of two would not compare equal.
      p.Peers.push_back("quic://[200::" + std::to_string(j + 1) + "]:443/" +
                        std::string(60, static_cast<char>('a' + (i + k) % 26)));
    }
    s.Profiles.push_back(std::move(p));
  }
  return s;
}

fs::path newTempRoot() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // Static, so it is seeded once per process and each later call draws a new number. The process
  // id is mixed in to keep processes apart.
  static std::mt19937_64 rng(std::random_device{}() ^ GetCurrentProcessId());
  return fs::path(std::wstring(temp, n)) / (L"vardel-profile-" + std::to_wstring(rng()));
}

class WindowsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = newTempRoot();
    fs::create_directories(root_);
    gLocalAppData = (root_ / "Local").wstring();  // not there yet: first start
    dir_ = root_ / "Local" / "Vardel";
    file_ = dir_ / "profiles.dat";
    // Faults, crash state and records outlive a test, so they are cleared here before the first
    // seam call.
    gFaults = {};
    gCrashed = false;
    gRecord = {};
    vardel::testing::FolderDouble::get().reset();
    api_ = seam();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Starts from a saved store, then forgets what the save did.
  void saveOld(const Store& s) {
    // This save goes through the seam too, so callers clear gFaults before calling. The records
    // are wiped afterwards so that later counts cover the tested call alone.
    ASSERT_TRUE(save(api_, s));
    gRecord = {};
  }

  fs::path root_, dir_, file_;
  Win32 api_{};
};

// ---- Tests ------------------------------------------------------------------

TEST_F(WindowsStore, FirstStartCreatesTheFolderAndGivesAFreshSeed) {
  ASSERT_FALSE(fs::exists(root_ / "Local"));
  auto s = load(api_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(std::regex_match(s->Seed, std::regex("[0-9a-f]{64}"))) << s->Seed;
  EXPECT_EQ(s->Selected, 0);
  EXPECT_TRUE(s->Profiles.empty());
  // The seed must come from the system's own generator, asked for by this flag.
  EXPECT_EQ(gRecord.randomFlags, static_cast<ULONG>(BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  EXPECT_FALSE(gRecord.knownFolderArgsWrong);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));  // nothing written until the first save
  auto again = load(api_);
  ASSERT_TRUE(again);
  // Until something is saved, each load draws a new seed. A caller that wants to keep one has to
  // save the store it was given.
  EXPECT_NE(again->Seed, s->Seed);

  auto d = directory(api_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, dir_);
}

TEST_F(WindowsStore, SaveThenLoadRoundTrips) {
  // The second profile has an upper-case scheme, a query and a non-ASCII name, which must come
  // back exactly as written.
  const Store s{kSeedHex, 1, {profileNo(1), Profile{"Дом", "300::1", 2080, {"TLS://host:1/x?y=z"}}}};
  ASSERT_TRUE(save(api_, s));
  // The file is exactly the DPAPI blob of the compact JSON, bound to this user.
  const std::string blob = readBytes(file_);
  EXPECT_EQ(blob.find(kSeedHex), std::string::npos);
  EXPECT_EQ(unprotect(blob), *encodeStore(s));
  EXPECT_EQ(gRecord.protectFlags, std::vector<DWORD>{CRYPTPROTECT_UI_FORBIDDEN});
  // 0x9 is MOVEFILE_REPLACE_EXISTING (1) with MOVEFILE_WRITE_THROUGH (8): the old file is
  // replaced, and the call returns once the move is on the disk.
  EXPECT_EQ(gRecord.moveFlags, std::vector<DWORD>{0x9});
  EXPECT_FALSE(gRecord.dpapiExtrasUsed);
  ASSERT_EQ(gRecord.tempNames.size(), 1u);
  const fs::path temp(gRecord.tempNames[0]);
  // In the same folder, hence on the same volume, so the final move is a rename and not a copy
  // that could stop halfway.
  EXPECT_EQ(temp.parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex("profiles-[0-9]+\\.tmp")))
      << temp.filename().string();
  EXPECT_EQ(snapshot(dir_).size(), 1u);

  auto back = load(api_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(gRecord.unprotectFlags, std::vector<DWORD>{CRYPTPROTECT_UI_FORBIDDEN});
  // The decrypted buffer was handed back.
  ASSERT_EQ(gRecord.unprotectOutputs.size(), 1u);
  // Exactly once: 0 would be a leak and 2 a double free.
  EXPECT_EQ(std::count(gRecord.freed.begin(), gRecord.freed.end(), gRecord.unprotectOutputs[0]), 1);

  // A second save replaces the first.
  Store next = s;
  next.Profiles.pop_back();
  ASSERT_TRUE(save(api_, next));
  EXPECT_EQ(*load(api_), next);
  EXPECT_EQ(tempFiles(dir_), 0);
}

TEST_F(WindowsStore, FileSizeIsCheckedBeforeDecryption) {
  // Called for its effect: it creates the folder that writeBytes needs.
  ASSERT_TRUE(directory(api_));
  struct Case {
    std::size_t size;
    int unprotects;
  } cases[] = {{0, 0}, {kMaxFileBytes + 1, 0}, {kMaxFileBytes, 1}};
  // Empty and one byte over the limit are refused by size, without a call to DPAPI. A file of
  // exactly the limit passes that check and fails in decryption, because its content is no blob;
  // hence the other message.
  for (const auto& c : cases) {
    writeBytes(file_, std::string(c.size, 'x'));
    gRecord = {};
    auto s = load(api_);
    ASSERT_FALSE(s) << c.size;
    EXPECT_EQ(gRecord.unprotects, c.unprotects) << c.size;
    if (c.unprotects == 0) {
      EXPECT_EQ(s.error().message(), kCorrupt) << c.size;
    } else {
      EXPECT_TRUE(s.error().message().starts_with(kDecrypt)) << s.error().message();
    }
  }
}

TEST_F(WindowsStore, DamagedBlobFailsDecryptionWithTheSystemCause) {
  saveOld(Store{kSeedHex, 0, {profileNo(1)}});
  std::string blob = readBytes(file_);
  // Flips bits in one byte in the middle and keeps the length, so the size check passes and DPAPI
  // itself must notice the damage.
  blob[blob.size() / 2] ^= 0x55;
  writeBytes(file_, blob);
  auto s = load(api_);
  ASSERT_FALSE(s);
  const Error& e = s.error();
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.message(), kDecrypt + e.cause()->message());
  EXPECT_FALSE(e.cause()->message().empty());
  EXPECT_TRUE(e.has(ErrorKind::System)) << e.message();
  // Nothing was decrypted, so there is no buffer to free.
  EXPECT_TRUE(gRecord.unprotectOutputs.empty());
}

TEST_F(WindowsStore, DecryptedTextIsReadLenientlyAndValidated) {
  ASSERT_TRUE(directory(api_));
  // Lenient about the case of names and about unknown ones, strict about types, the seed's length
  // and trailing text. In the last case the first object is 9 + 64 + 2 = 75 characters, at offsets
  // 0 to 74; the space is 75 and the second brace 76, the offset in the message.
  struct Case {
    std::string json;
    std::string want;  // "<ok>" or the message
  } cases[] = {
      {"{\"Seed\":\"" + kSeedHex + "\",\"SELECTED\":2,\"theme\":\"dark\"}", "<ok>"},
      {"{\"seed\":\"" + kSeedHex +
           "\",\"profiles\":[{\"name\":\"n\",\"host\":\"200::1\",\"port\":\"8080\"}]}",
       "json: profiles[0].port: expected an integer, found a string"},
      {"{\"seed\":\"" + kSeedHex.substr(0, 62) + "\"}", "повреждён ключ встроенного узла"},
      {"{\"seed\":\"" + kSeedHex + "\"} {}", "json: extra data (offset 76)"},
  };
  for (const auto& c : cases) {
    // Properly encrypted, so decryption succeeds and the outcome depends on the JSON alone.
    writeBytes(file_, protect(c.json));
    gRecord = {};
    auto s = load(api_);
    EXPECT_EQ(s ? std::string("<ok>") : s.error().message(), c.want) << c.json;
    if (s) {
      // "SELECTED" was taken as Selected, "theme" was ignored, and the absent list of profiles
      // became an empty one.
      EXPECT_EQ(*s, (Store{kSeedHex, 2, {}}));
    }
    // The decrypted buffer is freed on every way out.
    ASSERT_EQ(gRecord.unprotectOutputs.size(), 1u);
    EXPECT_EQ(std::count(gRecord.freed.begin(), gRecord.freed.end(), gRecord.unprotectOutputs[0]), 1);
  }
}

TEST_F(WindowsStore, InvalidStoreIsNotSaved) {
  saveOld(Store{kSeedHex, 0, {profileNo(1)}});
  const auto before = snapshot(dir_);
  const Status s = save(api_, Store{kSeedHex, 0, std::vector<Profile>(101, profileNo(2))});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "слишком много профилей");
  EXPECT_EQ(snapshot(dir_), before);
  // The refusal must come before encryption and before any temporary file, so the zero count shows
  // the order as well.
  EXPECT_EQ(gRecord.protects, 0);
  EXPECT_TRUE(gRecord.tempNames.empty());
}

TEST_F(WindowsStore, TemporaryNamesAreNeverReused) {
  // The first three names are answered with "exists" and the fourth is created. A name that was
  // refused must not be tried again, so all four have to differ.
  gFaults.existing = 3;
  ASSERT_TRUE(save(api_, Store{kSeedHex, 0, {}}));
  ASSERT_EQ(gRecord.tempNames.size(), 4u);
  EXPECT_EQ(std::set<std::wstring>(gRecord.tempNames.begin(), gRecord.tempNames.end()).size(), 4u);
  EXPECT_EQ(tempFiles(dir_), 0);
}

// Each step of a save fails in turn: the system's error comes back as it is,
// the old file stays, and no temporary file is left behind.
TEST_F(WindowsStore, FailedSaveStepsKeepTheOldFileAndLeaveNoTemporary) {
  const Store oldStore{kSeedHex, 0, {profileNo(1)}};
  const Store newStore{kSeedHex, 1, {profileNo(2), profileNo(3)}};
  // `partial` lets half of the data through before the Write fault, so that a temporary file with
  // content has to be cleaned up.
  struct Case {
    const char* name;
    Step step;
    DWORD code;
    bool partial;
  } cases[] = {
      {"known folder", Step::KnownFolder, static_cast<DWORD>(E_FAIL), false},
      {"folder", Step::CreateDirectory, ERROR_ACCESS_DENIED, false},
      {"encrypt", Step::Protect, ERROR_INVALID_PARAMETER, false},
      {"create temporary", Step::CreateTemp, ERROR_ACCESS_DENIED, false},
      {"write", Step::Write, ERROR_DISK_FULL, false},
      {"write after half", Step::Write, ERROR_DISK_FULL, true},
      {"flush", Step::Flush, ERROR_WRITE_FAULT, false},
      {"close", Step::Close, ERROR_INVALID_HANDLE, false},
      {"move", Step::Move, ERROR_SHARING_VIOLATION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no folder at all, and the faults are cleared before saveOld, which
    // would otherwise fail itself.
    fs::remove_all(root_ / "Local");
    gFaults = {};
    saveOld(oldStore);
    // Removed once more so that the save really has a folder to create. The old file goes with it,
    // which is why the final load leaves this case out.
    if (c.step == Step::CreateDirectory) fs::remove_all(root_ / "Local");
    // `times` stays 0, so the fault outlasts the retries: a move with a sharing violation is tried
    // until the store gives up.
    gFaults = Faults{.at = c.step, .code = c.code, .partialWrite = c.partial};
    const Status s = save(api_, newStore);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), systemError(c.code).message());
    // The code is widened from DWORD, so E_FAIL stays the positive 2147500037 and does not turn
    // negative.
    EXPECT_TRUE(s.error().has(ErrorCode{ErrorKind::System, static_cast<std::int64_t>(c.code)}));
    gFaults = {};
    // Listing a missing folder would throw, and in the "folder" case it was not created.
    if (fs::exists(dir_)) {
      EXPECT_EQ(tempFiles(dir_), 0);
    }
    // The encrypted buffer is handed back on every way out.
    for (void* p : gRecord.protectOutputs) {
      EXPECT_EQ(std::count(gRecord.freed.begin(), gRecord.freed.end(), p), 1);
    }
    if (c.step != Step::CreateDirectory) {
      auto back = load(api_);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, oldStore);
    }
  }
}

// A crash at any step: that call and every later one fail, the clean-up
// included. The file still holds the old store; after the move, the new one.
TEST_F(WindowsStore, CrashAtAnyStepLeavesOldOrNewStore) {
  const Store oldStore{kSeedHex, 0, {profileNo(1)}};
  const Store newStore{kSeedHex, 1, {profileNo(2), profileNo(3)}};
  const Step steps[] = {Step::Protect, Step::CreateTemp, Step::Write, Step::Flush,
                        Step::Close,   Step::Move,       Step::Delete};
  for (const Step step : steps) {
    // With `partial` the first write is cut short before the crash. For the steps after Write, the
    // store has to finish the data first and then meets the crash.
    for (const bool partial : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step)
                                        << (partial ? " after half a write" : ""));
      fs::remove_all(root_ / "Local");
      gFaults = {};
      gCrashed = false;
      saveOld(oldStore);
      gFaults = Faults{.at = step, .code = ERROR_GEN_FAILURE, .crash = true, .partialWrite = partial};
      const Status s = save(api_, newStore);
      // A save that gets through deletes nothing, so a crash planned for Delete leaves it
      // successful and the new store in place. For every earlier step the old one must remain.
      const bool reachedMove = step == Step::Delete;  // no delete runs before a successful move
      EXPECT_EQ(s.has_value(), reachedMove);
      // Stands for the next start of the program: with gCrashed still set, the load would fail as
      // well.
      gFaults = {};
      gCrashed = false;
      auto back = load(api_);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, reachedMove ? newStore : oldStore);
      // A leftover temporary is allowed here, unlike after a plain failure, because the delete
      // that would clean it up fails with the rest.
      tempFiles(dir_, true);
    }
  }
}

TEST_F(WindowsStore, LoadFailuresAreReturnedAsTheyAre) {
  struct Case {
    const char* name;
    Step step;
    DWORD code;
    // Differs from `code` in the random case alone, where the error is derived from the status
    // that genRandom returns.
    std::int64_t want;
    // The random step runs only when there is no file and a new seed is needed, so that case must
    // start without one.
    bool withFile;
  } cases[] = {
      {"known folder", Step::KnownFolder, static_cast<DWORD>(E_FAIL), static_cast<DWORD>(E_FAIL), false},
      {"folder", Step::CreateDirectory, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, false},
      {"random", Step::Random, 0, ERROR_GEN_FAILURE, false},  // STATUS_UNSUCCESSFUL
      {"open", Step::OpenRead, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, true},
      {"read", Step::Read, ERROR_LOCK_VIOLATION, ERROR_LOCK_VIOLATION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "Local");
    gFaults = {};
    if (c.withFile) saveOld(Store{kSeedHex, 0, {}});
    gFaults = Faults{.at = c.step, .code = c.code};
    auto s = load(api_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), systemError(static_cast<DWORD>(c.want)).message());
    EXPECT_TRUE(s.error().has(ErrorCode{ErrorKind::System, c.want})) << s.error().message();
    // All these failures come before decryption.
    EXPECT_EQ(gRecord.unprotects, 0);
  }
}

// ---- Links, damaged files, busy files ---------------------------------------

// A junction in place of the data folder (the user may make one, and the
// program runs elevated): every operation refuses it, and nothing behind it
// is written, moved or read.
TEST_F(WindowsStore, AJunctionInPlaceOfTheDataFolderIsRefusedAndNothingIsTouched) {
  fs::create_directories(dir_);
  writeBytes(dir_ / "elsewhere.txt", "not ours");
  // Damaged on purpose: loadRecovering would have a reason to move this file aside if it looked
  // behind the junction.
  writeBytes(file_, "damaged");
  vardel::testing::FolderDouble::get().junction(dir_.wstring());
  // Taken after the test's own writes, so any difference later is the store's doing.
  const auto before = snapshot(dir_);
  const std::string refused = safe::reparseRefused(dir_.wstring()).message();

  const Status saved = save(api_, Store{kSeedHex, 0, {profileNo(1)}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), refused);
  auto loaded = load(api_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), refused);
  auto recovered = loadRecovering(api_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), refused);
  auto folder = directory(api_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), refused);

  EXPECT_EQ(snapshot(dir_), before);
  EXPECT_TRUE(gRecord.tempNames.empty());
  EXPECT_EQ(gRecord.protects + gRecord.unprotects, 0);
  EXPECT_TRUE(gRecord.moveFlags.empty());
}

std::vector<fs::path> setAsideFiles(const fs::path& dir) {
  // Matches the time stamp and, where present, a further number after it. The result is sorted
  // because a folder is listed in no fixed order.
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (std::regex_match(e.path().filename().string(), std::regex(R"(profiles\.dat\.bad-\d{8}-\d{6}(-\d+)?)"))) {
      found.push_back(e.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A file that cannot be read as a store does not keep the user out: it is
// kept beside as it was, a fresh store starts, and the user is told once.
TEST_F(WindowsStore, ADamagedFileIsSetAsideAndAFreshStoreStarts) {
  saveOld(Store{kSeedHex, 0, {profileNo(1)}});
  std::string flipped = readBytes(file_);
  flipped[flipped.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"from another account or machine", std::string(300, '\x5a')},
      {"damaged blob", flipped},
      {"not JSON inside", protect("{\"seed\": 5}")},
      {"an invalid store inside", protect("{\"seed\":\"" + kSeedHex.substr(0, 62) + "\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeBytes(file_, c.bytes);
    // A plain load reports the damage and leaves the file where it is, so loadRecovering below
    // still finds it. Its message is kept for comparison.
    auto plain = load(api_);
    ASSERT_FALSE(plain);

    auto loaded = loadRecovering(api_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->fromFile);
    EXPECT_TRUE(std::regex_match(loaded->store.Seed, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(loaded->store.Profiles.empty());
    ASSERT_TRUE(loaded->damage);
    EXPECT_EQ(loaded->damage->message(), plain.error().message());
    ASSERT_TRUE(loaded->setAside);
    EXPECT_EQ(setAsideFiles(dir_), std::vector<fs::path>{*loaded->setAside});
    // Moved, not rewritten: the bytes must be the same even when they are no valid blob.
    EXPECT_EQ(readBytes(*loaded->setAside), c.bytes);
    EXPECT_FALSE(fs::exists(file_));
    const std::string notice = setAsideNotice(*loaded);
    // The notice is UTF-8 text, so the path is converted to UTF-8 before it is searched for.
    const auto where = loaded->setAside->u8string();
    EXPECT_NE(notice.find(std::string(where.begin(), where.end())), std::string::npos) << notice;
    EXPECT_NE(notice.find(plain.error().message()), std::string::npos) << notice;
    EXPECT_NE(notice.find("Vardel начинает с пустым списком профилей"), std::string::npos) << notice;

    // Told once: the next start finds no file, and the store saves anew.
    auto next = loadRecovering(api_);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->setAside);
    EXPECT_TRUE(setAsideNotice(*next).empty());
    ASSERT_TRUE(save(api_, loaded->store));
    auto back = loadRecovering(api_);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->fromFile);
    EXPECT_EQ(back->store, loaded->store);
    // Saving the fresh store again leaves the damaged file alone and sets nothing further aside.
    EXPECT_EQ(setAsideFiles(dir_).size(), 1u);
  }
}

TEST_F(WindowsStore, SettingAsideNeverReplacesAnEarlierDamagedFile) {
  ASSERT_TRUE(directory(api_));
  // The three rounds can fall within one second and get the same time stamp. The names must then
  // still differ, or a later file would replace an earlier one.
  for (const char* bytes : {"first", "second", "third"}) {
    writeBytes(file_, bytes);
    auto loaded = loadRecovering(api_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->setAside);
  }
  std::set<std::string> kept;
  // Contents are compared, not names: each of the three must have survived.
  for (const auto& p : setAsideFiles(dir_)) kept.insert(readBytes(p));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second", "third"}));
}

// A file that cannot be opened or read is not damaged content: the error
// comes back and the file stays where it is.
TEST_F(WindowsStore, AnUnreadableFileIsNotSetAside) {
  const Store old{kSeedHex, 0, {profileNo(1)}};
  const struct {
    const char* name;
    Step step;
    DWORD code;
    // Five tries have four waits between them, each twice the last. A failed read is not tried
    // again, so its list is empty.
    std::vector<DWORD> waits;
  } cases[] = {
      {"open denied", Step::OpenRead, ERROR_ACCESS_DENIED, {50, 100, 200, 400}},
      {"open busy", Step::OpenRead, ERROR_SHARING_VIOLATION, {50, 100, 200, 400}},
      {"read fails", Step::Read, ERROR_LOCK_VIOLATION, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the store of the case before and clears the records, so the waits below belong to
    // this case alone.
    saveOld(old);
    gFaults = Faults{.at = c.step, .code = c.code};
    auto loaded = loadRecovering(api_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), systemError(c.code).message());
    EXPECT_EQ(gRecord.sleeps, c.waits);
    gFaults = {};
    EXPECT_TRUE(setAsideFiles(dir_).empty());
    EXPECT_EQ(*load(api_), old);
  }
}

// An antivirus or a backup holding the file: the step is tried again after
// short waits, a few times, before the save or the load gives up.
TEST_F(WindowsStore, BusyFilesAreTriedAgainAfterShortWaits) {
  const Store oldStore{kSeedHex, 0, {profileNo(1)}};
  const Store newStore{kSeedHex, 1, {profileNo(2)}};
  const struct {
    const char* name;
    Step step;
    DWORD code;
    // How often the step fails before it works. There are five tries in all: four failures still
    // end in a save on the fifth, after 50, 100, 200 and 400 ms, while five failures use up every
    // try. A full disk is no busy file, so it ends at once without a wait.
    int times;
    bool saves;
    std::vector<DWORD> waits;
  } cases[] = {
      {"move, sharing violation twice", Step::Move, ERROR_SHARING_VIOLATION, 2, true, {50, 100}},
      {"move, denied four times", Step::Move, ERROR_ACCESS_DENIED, 4, true, {50, 100, 200, 400}},
      {"move, busy five times", Step::Move, ERROR_SHARING_VIOLATION, 5, false, {50, 100, 200, 400}},
      {"move, disk full", Step::Move, ERROR_DISK_FULL, 1, false, {}},
      {"temporary, denied once", Step::CreateTemp, ERROR_ACCESS_DENIED, 1, true, {50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saveOld(oldStore);
    gFaults = Faults{.at = c.step, .code = c.code, .times = c.times};
    const Status s = save(api_, newStore);
    EXPECT_EQ(s.has_value(), c.saves) << (s ? "" : s.error().message());
    if (!s) {
      EXPECT_EQ(s.error().message(), systemError(c.code).message());
    }
    // The lists are compared whole, so both the number of tries and the length of each wait are
    // fixed here.
    EXPECT_EQ(gRecord.sleeps, c.waits);
    gFaults = {};
    EXPECT_EQ(*load(api_), c.saves ? newStore : oldStore);
    // Holds for the saves that gave up as well: their temporary file is removed.
    EXPECT_EQ(tempFiles(dir_), 0);
  }

  // The load's open, too.
  saveOld(oldStore);
  // Three failures, then the fourth try opens the file, so the 400 ms wait is not reached.
  gFaults = Faults{.at = Step::OpenRead, .code = ERROR_SHARING_VIOLATION, .times = 3};
  auto loaded = load(api_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, oldStore);
  EXPECT_EQ(gRecord.sleeps, (std::vector<DWORD>{50, 100, 200}));
}

TEST(WindowsStoreSystem, DirectoryIsTheLocalAppDataFolder) {
  PWSTR local = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
  const fs::path want = fs::path(local) / "Vardel";
  CoTaskMemFree(local);
  // This test works on the real folder of the account that runs it, not on a temporary one, so it
  // has to remember whether the folder was there before.
  const bool existed = fs::exists(want);
  auto d = Directory();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_TRUE(Directory());  // an existing folder is fine
  // RemoveDirectoryW removes empty folders only, so even here no file could be lost.
  if (!existed) RemoveDirectoryW(want.c_str());
}

// ---- A writer process killed in the middle of saves -------------------------

// With VARDEL_PROFILE_WRITER=<local app data folder>|<first store number> in
// its environment, this executable runs no tests: before main it saves stores
// from that number on until it is terminated (or 20 s pass).
[[maybe_unused]] const bool gWriterMode = [] {
  // Must stay below the globals it uses: within one source file they are initialised in order, and
  // this code runs during that initialisation.
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(L"VARDEL_PROFILE_WRITER", value, 1024);
  // 0 means that the variable is not set, the normal test run. From 1024 up the value did not fit
  // and the buffer cannot be used.
  if (n == 0 || n >= 1024) return false;
  const std::wstring text(value, n);
  // The bar cannot occur in a Windows path, so the first one ends the folder: "C:\\t\\Local|18"
  // gives that folder and store number 18.
  const std::size_t bar = text.find(L'|');
  gLocalAppData = text.substr(0, bar);
  std::int64_t i = std::stoll(text.substr(bar + 1));
  const Win32 api = seam();
  const auto stop = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < stop) {
    // A failed save ends the process with 3, which the parent tells apart from the 9 it passes
    // when it kills the writer.
    if (!save(api, storeNo(i++))) ExitProcess(3);
  }
  ExitProcess(0);
}();

TEST_F(WindowsStore, KilledWriterLeavesOldOrNewStore) {
  // The loop ends after 40 kills or 60 seconds, whichever comes first. A slow machine may do
  // fewer, but under 10 the test fails.
  constexpr int kMaxKills = 40;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(0, 150);
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);

  // Puts a valid store 0 in place, so that even a kill before the writer's first move leaves
  // something to load.
  ASSERT_TRUE(save(api_, storeNo(0)));
  std::int64_t last = 0;
  int kills = 0, interrupted = 0;
  for (; kills < kMaxKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    // The writer goes on from the last store found: after 17 it starts with 18. Selected therefore
    // only grows, and a smaller number would mean that an older file came back.
    const std::wstring writer = gLocalAppData + L"|" + std::to_wstring(last + 1);
    ASSERT_TRUE(SetEnvironmentVariableW(L"VARDEL_PROFILE_WRITER", writer.c_str()));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so it needs a string of its own; the quotes
    // keep a path with spaces together.
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\"";
    // Under load Wine now and then fails to start a process (once, in CI,
    // ERROR_INTERNAL_ERROR right after a kill). That is no part of what this
    // test checks, so a start is tried up to three times.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      started = CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    }
    // The child got its copy of the environment at its start. Cleared at once, so that no later
    // child process becomes a writer by accident.
    SetEnvironmentVariableW(L"VARDEL_PROFILE_WRITER", nullptr);
    ASSERT_TRUE(started) << GetLastError();
    // Wait for its first temporary file (the process takes a while to start
    // under Wine), then kill it at a random point.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Ends when a temporary file appears, when the writer exits by itself, or after five seconds;
    // the exit code check below catches the second case.
    while (std::chrono::steady_clock::now() < until && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT &&
           tempFiles(dir_) == 0) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    const bool killed = TerminateProcess(pi.hProcess, 9);
    // TerminateProcess only starts the end of the process. Its files are closed for certain once
    // this wait returns, and the load below needs that.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // Closed before the assertions, which leave the function on failure.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(killed);
    ASSERT_EQ(code, 9u) << "the writer ended by itself";

    auto got = load(api_);
    ASSERT_TRUE(got) << "after kill " << kills << ": " << got.error().message();
    // Equal is allowed: the kill may come before the first move of this round, and the old store
    // is then still there.
    ASSERT_GE(got->Selected, last) << "the store went back in time";
    // The expected store is rebuilt from its number alone, so a truncated file or a mixture of two
    // saves cannot match.
    ASSERT_EQ(*got, storeNo(got->Selected)) << "a mixed store after kill " << kills;
    last = got->Selected;
    // A temporary file left behind shows that the kill struck during a save. It must be removed,
    // or the next round would take it for the new writer's first file and kill too early.
    interrupted += tempFiles(dir_, true) > 0 ? 1 : 0;
  }
  std::printf("%d kills, %d in the middle of a save, %lld stores written\n", kills, interrupted,
              static_cast<long long>(last));
  EXPECT_GE(kills, 10);
  EXPECT_GT(last, 0) << "the writer never completed a save";
}

}  // namespace
}  // namespace vardel::profile
