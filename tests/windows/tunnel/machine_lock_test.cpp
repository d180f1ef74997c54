// The machine-wide run lock between processes, as two users' copies of the
// program meet it: a second holder fails at once with the message while
// the first lives, and succeeds once it has gone. The test program plays
// the other process itself: started with VARDEL_LOCK_HOLDER set, its
// HoldsTheLockForTheParent case takes the lock, says so through an event
// and holds it until told to let go.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/tunnel/machine_lock_windows.h"

namespace vardel::tunnel::testing {
namespace {

std::wstring environment(const wchar_t* name) {
  wchar_t value[256];
  const DWORD n = GetEnvironmentVariableW(name, value, 256);
  return n > 0 && n < 256 ? std::wstring(value, n) : std::wstring();
}

// A lock name of this test run, so that a real connection on the machine
// running the tests is not disturbed; the product's name has the same form.
std::wstring lockName() { return L"Global\\Vardel-Test-Lock-" + std::to_wstring(GetCurrentProcessId()); }

TEST(MachineLock, HoldsTheLockForTheParent) {
  const std::wstring tag = environment(L"VARDEL_LOCK_HOLDER");
  if (tag.empty()) GTEST_SKIP() << "only as the other process of HeldByAnotherProcess";
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, (tag + L"-held").c_str());
  HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (tag + L"-release").c_str());
  ASSERT_TRUE(held && release);
  auto lock = MachineLock::acquire((L"Global\\Vardel-Test-Lock-" + tag).c_str());
  ASSERT_TRUE(lock) << lock.error().message();
  SetEvent(held);
  EXPECT_EQ(WaitForSingleObject(release, 60000), WAIT_OBJECT_0);
  CloseHandle(held);
  CloseHandle(release);
}

TEST(MachineLock, HeldByAnotherProcess) {
  if (!environment(L"VARDEL_LOCK_HOLDER").empty()) GTEST_SKIP();
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, (tag + L"-held").c_str());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, (tag + L"-release").c_str());
  ASSERT_TRUE(held && release);

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=MachineLock.HoldsTheLockForTheParent";
  SetEnvironmentVariableW(L"VARDEL_LOCK_HOLDER", tag.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(L"VARDEL_LOCK_HOLDER", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  CloseHandle(child.hThread);
  struct EndChild {
    ~EndChild() {
      SetEvent(release);
      if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) TerminateProcess(process, 1);
      CloseHandle(process);
    }
    HANDLE process, release;
  } endChild{child.hProcess, release};

  HANDLE both[] = {held, child.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0) << "the other process never held the lock";

  const auto before = std::chrono::steady_clock::now();
  auto second = MachineLock::acquire(lockName().c_str());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "it waited for the lock";

  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  EXPECT_EQ(code, 0u) << "the other process failed";
  auto third = MachineLock::acquire(lockName().c_str());
  EXPECT_TRUE(third) << third.error().message();
  CloseHandle(held);
  CloseHandle(release);
}

TEST(MachineLock, ASecondThreadOfOneProcessIsRefusedAndTheLockIsFreeAfterwards) {
  const std::wstring name = lockName() + L"-threads";
  std::optional<Result<MachineLock>> first, other;
  first.emplace(MachineLock::acquire(name.c_str()));
  ASSERT_TRUE(*first);
  std::thread([&] { other.emplace(MachineLock::acquire(name.c_str())); }).join();
  ASSERT_FALSE(*other);
  EXPECT_EQ(other->error().message(), kAlreadyConnected);
  first.reset();
  // Released on the thread that took it: the next one gets it.
  std::thread([&] { other.emplace(MachineLock::acquire(name.c_str())); }).join();
  EXPECT_TRUE(*other);
}

// Another user's elevated copy must be able to open the mutex: its DACL
// grants SYSTEM and the Administrators group, and no one else.
TEST(MachineLock, TheMutexLetsSystemAndAdministratorsIn) {
  auto lock = MachineLock::acquire((lockName() + L"-dacl").c_str());
  ASSERT_TRUE(lock) << lock.error().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(lock->handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open it";
  std::vector<WELL_KNOWN_SID_TYPE> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(allowed->Mask == GENERIC_ALL || (allowed->Mask & MUTEX_ALL_ACCESS) == MUTEX_ALL_ACCESS)
        << std::hex << allowed->Mask;
    PSID sid = &allowed->SidStart;
    for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
      if (IsWellKnownSid(sid, type)) granted.push_back(type);
    }
  }
  EXPECT_EQ(dacl->AceCount, 2);
  EXPECT_EQ(granted, (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}));
  LocalFree(descriptor);
}

}  // namespace
}  // namespace vardel::tunnel::testing
