/*
 * Opens a chain of folders one level at a time and keeps every handle, so that no level can be
 * renamed or replaced while the result lives. One variant takes existing folders as they are; the
 * other also creates missing ones and demands that only administrators can change them, moving an
 * unfit folder aside and making it anew. Security is judged on the open handle, not on the path,
 * so what was checked is what is held. System calls that touch folders mostly go through a
 * replaceable table.
 */
#include "core/base/safe_folder_windows.h"

#include <sddl.h>

#include <optional>
#include <utility>

#include "core/base/cleanup.h"
#include "core/base/system_error.h"

namespace vardel::safe {

namespace {

// What a holder may do with a folder: list it and read its security. No
// delete sharing, so the folder cannot be renamed or removed meanwhile.
constexpr DWORD kHoldAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD kHoldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Rights that anyone but SYSTEM and Administrators may hold on a folder
// only administrators may change.
constexpr DWORD kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;
// Tries at making an admin-only folder when someone keeps putting one back.
constexpr int kMakeAttempts = 3;

// Only the SYSTEM account and the Administrators group itself count; the personal SID of a user
// who belongs to that group does not.
bool administrative(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Opens `path` itself (never what a reparse point leads to); refuses a
// reparse point and anything that is not a folder.
Result<HANDLE> openFolder(const FolderCalls& calls, const std::wstring& path) {
  // Backup semantics are required to open a folder at all. The reparse flag opens a link itself,
  // which lets the attribute test below see it.
  const HANDLE h = calls.createFile(path.c_str(), kHoldAccess, kHoldSharing, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastSystemError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!calls.getFileInformation(h, &info)) {
    // Read before the handle is closed, because closing may overwrite the thread's last error.
    Error e = lastSystemError();
    calls.closeHandle(h);
    return fail(std::move(e));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    calls.closeHandle(h);
    return fail(reparseRefused(path));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    calls.closeHandle(h);
    return fail(errorf("%s: %w", utf8(path), systemError(ERROR_DIRECTORY)));
  }
  return h;
}

// Makes `path` with the admin-only security; an existing one is left as it is.
Status makeAdminFolder(const FolderCalls& calls, const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySddl.data(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(lastSystemError());
  }
  Cleanup freeSd;
  freeSd.add([sd] { LocalFree(sd); });
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (calls.createDirectory(path.c_str(), &sa)) return {};
  const DWORD err = GetLastError();
  // Success here says nothing about who owns the folder or even that it is one: a file of that
  // name gives the same code. The caller must still open and check it.
  if (err == ERROR_ALREADY_EXISTS) return {};
  return fail(systemError(err));
}

}  // namespace

const FolderCalls& systemFolderCalls() {
  static const FolderCalls calls{CreateFileW, CreateDirectoryW, GetFileInformationByHandle,
                                 GetSecurityInfo, MoveFileExW, CloseHandle};
  return calls;
}

HeldFolders::HeldFolders(HeldFolders&& other) noexcept
    : calls_(other.calls_), handles_(std::move(other.handles_)), path_(std::move(other.path_)) {
  other.handles_.clear();
}

HeldFolders& HeldFolders::operator=(HeldFolders&& other) noexcept {
  if (this != &other) {
    // The old handles must be closed through the table that opened them, so this precedes the
    // change of `calls_`.
    release();
    calls_ = other.calls_;
    handles_ = std::move(other.handles_);
    // Leaves each handle with one owner; otherwise both objects would close it.
    other.handles_.clear();
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldFolders::~HeldFolders() { release(); }

void HeldFolders::release() {
  // Innermost folder first, so a parent stays pinned until its children are released.
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) calls_->closeHandle(*it);
  handles_.clear();
}

Error reparseRefused(const std::wstring& path) {
  return Error("папка " + utf8(path) +
               " — ссылка на другое место (junction или символическая ссылка); Vardel её не использует");
}

Error untrustedFolder(const std::wstring& path, const Error& cause) {
  return errorf("папку %s могут изменять не только администраторы, а отложить её не удалось: %w", utf8(path),
                cause);
}

std::wstring asideName(const std::wstring& path) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t stamp[32];
  // Fields are zero-padded, so 7:05:09 ends in 070509. The stamp is 20 characters for a four-digit
  // year and fits the buffer with its terminator.
  swprintf(stamp, 32, L".bad-%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
           now.wSecond);
  return path + stamp;
}

Status checkAdminOnly(const FolderCalls& calls, HANDLE h, const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // `owner` and `dacl` point into `sd`, which therefore must stay allocated until the last check
  // is done.
  const DWORD got = calls.getSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS) return fail(systemError(got));
  Cleanup freeSd;
  freeSd.add([sd] { LocalFree(sd); });
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return fail(lastSystemError());
  const std::string where = utf8(path);
  // An owner can normally rewrite the access list whatever it says, so a clean list under another
  // owner would prove nothing.
  if (owner == nullptr || !administrative(owner)) return fail(where + ": владелец папки — не администраторы");
  // Without protection, entries inherited from the parent could widen access later.
  if ((control & SE_DACL_PROTECTED) == 0) return fail(where + ": права папки наследуются от родительской");
  // A missing list grants everyone full access. An empty one grants nothing and passes the loop
  // below.
  if (dacl == nullptr) return fail(where + ": у папки нет списка доступа");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return fail(lastSystemError());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A deny entry only takes rights away, so it cannot make the folder more open.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Other entry types may lay out their SID differently, so the cast below would misread them;
    // they are refused rather than skipped.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return fail(where + ": неизвестная запись в списке доступа");
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (administrative(&allowed->SidStart)) continue;
    // One bit beyond reading and executing is enough to refuse. An entry with FILE_GENERIC_READ
    // leaves 0 and passes; adding FILE_ADD_FILE leaves that bit and fails.
    if ((allowed->Mask & ~kReadExecute) != 0) return fail(where + ": менять папку может не только администратор");
  }
  return {};
}

Result<HeldFolders> holdFolders(const FolderCalls& calls, const std::wstring& base,
                                const std::vector<std::wstring>& names) {
  HeldFolders held(calls);
  std::wstring path = base;
  // From base C:\A and names B, C this opens C:\A\B, then C:\A\B\C; the base itself is not held.
  // Each parent is pinned before its child is opened, and an early return closes those already
  // held.
  for (const auto& name : names) {
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += name;
    auto h = openFolder(calls, path);
    if (!h) return fail(std::move(h.error()));
    held.add(*h);
  }
  held.setPath(path);
  return held;
}

Result<HeldFolders> holdAdminFolders(const FolderCalls& calls, const std::wstring& base,
                                     const std::vector<std::wstring>& names) {
  HeldFolders held(calls);
  std::wstring path = base;
  for (const auto& name : names) {
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += name;
    std::optional<Error> untrusted;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Each try makes the folder if absent, opens it without following links, then checks it. Only
    // an unfit owner or access list, or a failure to read them, leads to another try; a failed
    // creation or opening, such as a link in the way, ends the whole call.
    for (int attempt = 0; attempt < kMakeAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
      if (auto made = makeAdminFolder(calls, path); !made) return fail(std::move(made.error()));
      auto opened = openFolder(calls, path);
      if (!opened) return fail(std::move(opened.error()));
      auto checked = checkAdminOnly(calls, *opened, path);
      if (checked) {
        h = *opened;
        break;
      }
      // Someone else made it or may change it: what lies inside is not the
      // program's. Moved aside as it is, then made again.
      calls.closeHandle(*opened);
      untrusted = checked.error();
      // The handle is closed before this because it denies delete sharing and would block the
      // rename. Flags of 0 mean an existing target is not overwritten, so the call fails if the
      // new name is taken.
      if (!calls.moveFileEx(path.c_str(), asideName(path).c_str(), 0)) {
        // Only the move's error joins the cause chain; the failed check survives as text.
        return fail(untrustedFolder(path, errorf("%v; %w", checked.error(), lastSystemError())));
      }
    }
    // `untrusted` is set by now: the loop ends without a handle only after every try failed the
    // check.
    if (h == INVALID_HANDLE_VALUE) return fail(untrustedFolder(path, *untrusted));
    held.add(h);
  }
  held.setPath(path);
  return held;
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The first call only measures, the second converts. The explicit length keeps a terminator out
  // of the count: five Cyrillic letters need 10 bytes. Empty input returned earlier because the
  // API rejects a length of 0.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Measured in UTF-16 units, so a two-byte Cyrillic letter counts as 1. With flags of 0,
  // malformed bytes are replaced instead of failing the call.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace vardel::safe
