// Folders that an elevated process may trust. Each folder below a known
// folder is opened without following a reparse point and held without
// delete sharing, so that nobody can rename it or swap it for a junction
// while the program uses what lies inside. A folder that only
// administrators may change is also checked for its owner and its DACL,
// and one that fails the check is moved aside and made again. Every call
// goes through one table, so that tests can stand in for the parts of the
// file system that Wine lacks (reparse points, stored security). Windows
// builds only.
#pragma once

#ifndef _WIN32
#error "safe_folder_windows.h is for Windows builds"
#endif

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vardel::safe {

// Owner Administrators; SYSTEM and Administrators full control, Users read
// and execute, inherited by everything inside, nothing from the parent.
inline constexpr std::wstring_view kAdminOnlySddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

struct FolderCalls {
  HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* createDirectory)(LPCWSTR, LPSECURITY_ATTRIBUTES);
  BOOL(WINAPI* getFileInformation)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
  DWORD(WINAPI* getSecurityInfo)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                 PSECURITY_DESCRIPTOR*);
  BOOL(WINAPI* moveFileEx)(LPCWSTR, LPCWSTR, DWORD);
  BOOL(WINAPI* closeHandle)(HANDLE);
};
const FolderCalls& systemFolderCalls();

// Handles on a path's folders, closed when the holder goes.
class HeldFolders {
 public:
  HeldFolders() = default;
  explicit HeldFolders(const FolderCalls& calls) : calls_(&calls) {}
  HeldFolders(HeldFolders&& other) noexcept;
  HeldFolders& operator=(HeldFolders&& other) noexcept;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders();

  void add(HANDLE h) { handles_.push_back(h); }
  const std::wstring& path() const { return path_; }
  void setPath(std::wstring path) { path_ = std::move(path); }

 private:
  void release();
  const FolderCalls* calls_ = nullptr;
  std::vector<HANDLE> handles_;
  std::wstring path_;
};

// Opens and holds each folder of `names` in turn below `base` (a known
// folder, taken as it is). A folder that is a reparse point (junction,
// symbolic link, mount point) is refused with a message that names it;
// nothing below it is opened or made. Missing folders are not made here.
Result<HeldFolders> holdFolders(const FolderCalls& calls, const std::wstring& base,
                                const std::vector<std::wstring>& names);

// The same for folders only administrators may change: each missing one is
// made with kAdminOnlySddl; an existing one must be owned by SYSTEM or
// Administrators and carry a protected DACL that lets nobody else write,
// else it is renamed "<name>.bad-<date and time>" (its contents untouched)
// and made anew. A folder that cannot be moved aside is refused.
Result<HeldFolders> holdAdminFolders(const FolderCalls& calls, const std::wstring& base,
                                     const std::vector<std::wstring>& names);

// Whether the security of the open folder `h` passes the check above.
Status checkAdminOnly(const FolderCalls& calls, HANDLE h, const std::wstring& path);

// The messages, for tests.
Error reparseRefused(const std::wstring& path);
Error untrustedFolder(const std::wstring& path, const Error& cause);

// "<name>.bad-YYYYMMDD-HHMMSS" for the local time now.
std::wstring asideName(const std::wstring& path);

// Wide text as UTF-8 and back.
std::string utf8(std::wstring_view wide);
std::wstring wide(std::string_view utf8);

}  // namespace vardel::safe
