// The Windows store's seam: every Win32 call of store_windows.cpp goes
// through one table of function pointers, so that tests run the real calls
// under Wine and replace single entries to inject a failure at any step.
// Windows builds only.
#pragma once

#ifndef _WIN32
#error "store_windows.h is for Windows builds"
#endif

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/safe_folder_windows.h"
#include "core/base/system_error.h"
#include "core/profile/profile.h"

namespace vardel::profile {

struct Win32 {
  HRESULT(WINAPI* getKnownFolderPath)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  void(WINAPI* freeTaskMemory)(LPVOID);
  DWORD(WINAPI* getFileAttributes)(LPCWSTR);
  BOOL(WINAPI* createDirectory)(LPCWSTR, LPSECURITY_ATTRIBUTES);
  NTSTATUS(WINAPI* genRandom)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
  HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* flushFileBuffers)(HANDLE);
  BOOL(WINAPI* closeHandle)(HANDLE);
  BOOL(WINAPI* moveFileEx)(LPCWSTR, LPCWSTR, DWORD);
  BOOL(WINAPI* deleteFile)(LPCWSTR);
  BOOL(WINAPI* protectData)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                            DATA_BLOB*);
  BOOL(WINAPI* unprotectData)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                              DATA_BLOB*);
  HLOCAL(WINAPI* localFree)(HLOCAL);
  // The short waits between tries of a file that someone else has open.
  void(WINAPI* sleep)(DWORD);
  // The data folder is opened and held through these; never a reparse point.
  const safe::FolderCalls* folders;
};

// Tries of a step that meets a sharing violation or a denied access (an
// antivirus or a backup reading the file), and the wait before each retry.
inline constexpr int kBusyTries = 5;
inline constexpr DWORD kBusyWaitMs[kBusyTries - 1] = {50, 100, 200, 400};

// The real functions.
const Win32& systemWin32();

// Directory, Load and Save over a given table.
Result<std::filesystem::path> directory(const Win32& api);
Result<Store> load(const Win32& api);
Status save(const Win32& api, const Store& store);

// A load that never locks the user out over a damaged file: a file that
// cannot be read as a store (damaged, or encrypted for another account or
// another machine) is renamed "profiles.dat.bad-<date>-<time>" in the same
// folder and a fresh store takes its place. Errors of the system (the
// folder, the file being unreadable) are returned as they are.
struct Loaded {
  Store store;
  bool fromFile = false;                        // the store is what the file holds
  std::optional<std::filesystem::path> setAside;  // where the damaged file went
  std::optional<Error> damage;                  // why it could not be read
};
Result<Loaded> loadRecovering(const Win32& api);
Result<Loaded> LoadRecovering();

// The message shown once when a damaged file was set aside.
std::string setAsideNotice(const Loaded& loaded);

}  // namespace vardel::profile
