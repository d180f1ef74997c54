/*
 * Puts real file handles and folders behind calls that add what a test needs: recorded security
 * and pretended junctions. The functions here do the real operation first, then read or update the
 * maps in the one FolderDouble under its mutex. An open ties the handle to the folder's key, so
 * later calls that get only a handle can find that folder's entry until the handle is closed.
 */
#include "tests/windows/support/folder_double.h"

#include <sddl.h>

#include <algorithm>
#include <cwctype>

namespace vardel::testing {

namespace {

HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                         DWORD flags, HANDLE templ) {
  const HANDLE h = CreateFileW(path, access, share, sa, disposition, flags, templ);
  // The bookkeeping below may change the thread's last error, so the value from the real open is
  // kept and put back for the caller.
  const DWORD err = GetLastError();
  auto& d = FolderDouble::get();
  {
    std::lock_guard lock(d.mu);
    d.opens.push_back(path);
    // A failed open is still listed in opens, but gets no entry in handles.
    if (h != INVALID_HANDLE_VALUE) d.handles[h] = folderKey(path);
  }
  SetLastError(err);
  return h;
}

BOOL WINAPI createDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  // The real folder is made with default security; what the caller asked for is only stored, as
  // SDDL text, for getSecurityInfo to return.
  if (!CreateDirectoryW(path, nullptr)) return FALSE;
  if (sa != nullptr && sa->lpSecurityDescriptor != nullptr) {
    LPWSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sa->lpSecurityDescriptor, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
      FolderDouble::get().setSecurity(path, text);
      LocalFree(text);
    }
  }
  return TRUE;
}

std::wstring pathOf(HANDLE h) {
  auto& d = FolderDouble::get();
  std::lock_guard lock(d.mu);
  auto it = d.handles.find(h);
  return it == d.handles.end() ? std::wstring() : it->second;
}

BOOL WINAPI getFileInformation(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  if (!GetFileInformationByHandle(h, info)) return FALSE;
  auto& d = FolderDouble::get();
  // pathOf takes and releases mu itself, so it has to run before the lock below; the mutex is not
  // recursive.
  const std::wstring path = pathOf(h);
  std::lock_guard lock(d.mu);
  if (d.junctions.contains(path)) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

DWORD WINAPI getSecurityInfo(HANDLE h, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID* group, PACL* dacl,
                             PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  const std::wstring path = pathOf(h);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  const std::wstring sddl = FolderDouble::get().securityOf(path);
  // The descriptor is allocated here and owner and dacl point into it, so the caller must keep sd
  // until done with them and then release it with LocalFree.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, sd, nullptr)) {
    return GetLastError();
  }
  BOOL defaulted = FALSE, present = FALSE;
  if (owner) GetSecurityDescriptorOwner(*sd, owner, &defaulted);
  if (group) *group = nullptr;
  if (sacl) *sacl = nullptr;
  if (dacl) {
    GetSecurityDescriptorDacl(*sd, &present, dacl, &defaulted);
    if (!present) *dacl = nullptr;
  }
  return ERROR_SUCCESS;
}

BOOL WINAPI moveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!MoveFileExW(from, to, flags)) return FALSE;
  auto& d = FolderDouble::get();
  std::lock_guard lock(d.mu);
  // Only the entry of the moved folder itself follows the move; entries of folders below it keep
  // their keys.
  const std::wstring a = folderKey(from), b = folderKey(to);
  if (auto it = d.security.find(a); it != d.security.end()) {
    d.security[b] = it->second;
    d.security.erase(a);
  }
  if (d.junctions.erase(a) != 0) d.junctions.insert(b);
  return TRUE;
}

BOOL WINAPI closeHandle(HANDLE h) {
  {
    auto& d = FolderDouble::get();
    std::lock_guard lock(d.mu);
    // Forgotten before the real close: afterwards another thread's open could get the same handle
    // value, and its new entry would be erased.
    d.handles.erase(h);
  }
  return CloseHandle(h);
}

}  // namespace

// "C:/Data/Logs/" becomes "c:\data\logs", while "C:\" keeps its separator because it is only three
// characters long.
std::wstring folderKey(const std::wstring& path) {
  std::wstring key = path;
  std::replace(key.begin(), key.end(), L'/', L'\\');
  while (key.size() > 3 && key.back() == L'\\') key.pop_back();
  std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return key;
}

FolderDouble& FolderDouble::get() {
  static FolderDouble d;
  return d;
}

const safe::FolderCalls& FolderDouble::calls() const {
  static const safe::FolderCalls calls{createFile, createDirectory, getFileInformation, getSecurityInfo, moveFileEx,
                                       closeHandle};
  return calls;
}

void FolderDouble::reset() {
  std::lock_guard lock(mu);
  junctions.clear();
  security.clear();
  // The handles map is kept, so handles still open across a reset can be resolved.
  opens.clear();
}

void FolderDouble::junction(const std::wstring& path) {
  std::lock_guard lock(mu);
  junctions.insert(folderKey(path));
}

void FolderDouble::setSecurity(const std::wstring& path, const std::wstring& sddl) {
  std::lock_guard lock(mu);
  security[folderKey(path)] = sddl;
}

std::wstring FolderDouble::securityOf(const std::wstring& path) {
  std::lock_guard lock(mu);
  auto it = security.find(folderKey(path));
  return it == security.end() ? std::wstring(kUserMadeSddl) : it->second;
}

std::vector<std::wstring> FolderDouble::opened() {
  std::lock_guard lock(mu);
  return opens;
}

}  // namespace vardel::testing
