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
#include <string>

#include "core/base/error.h"
#include "core/base/system_error.h"
#include "profile/profile.h"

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
};

// The real functions.
const Win32& systemWin32();

// Directory, Load and Save over a given table.
Result<std::filesystem::path> directory(const Win32& api);
Result<Store> load(const Win32& api);
Status save(const Win32& api, const Store& store);

}  // namespace vardel::profile
