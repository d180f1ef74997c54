// The store on Windows: "profiles.dat" in %LOCALAPPDATA%\Vardel,
// holding exactly the DPAPI blob (current user, CRYPTPROTECT_UI_FORBIDDEN) of
// the store's JSON text. Saving writes an exclusive temporary file
// "profiles-*.tmp" in the same folder, flushes and closes it, and moves it
// onto the store with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
// The program runs elevated and the user may change the folder, so the
// folder must not be a reparse point and is held open, without delete
// sharing, while the store is read or written; a file that someone else
// holds for a moment is tried again after short waits.
#include "profile/store_windows.h"

#include <winternl.h>

#include <array>
#include <atomic>
#include <string_view>

#include "core/base/cleanup.h"
#include "core/profile/text.h"
#include "profile/json.h"
#include "profile/store.h"

namespace vardel::profile {

namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kFolderName = L"Vardel";
constexpr std::wstring_view kFileName = L"profiles.dat";
constexpr std::string_view kCorrupt = "повреждён файл профилей";
constexpr std::string_view kDecrypt = "не удалось расшифровать профили Windows: %w";

Error lastError() { return lastSystemError(); }

bool isDirectory(const Win32& api, const std::wstring& path) {
  const DWORD attributes = api.getFileAttributes(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `path` and any missing parents with default security; an existing
// folder is success.
Status makeDirectories(const Win32& api, const std::wstring& path) {
  if (isDirectory(api, path)) return {};
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
  const std::size_t slash = path.find_last_of(L"\\/", end == 0 ? 0 : end - 1);
  if (slash != std::wstring::npos && slash > 0) {
    const std::wstring parent = path.substr(0, slash);
    // A drive root ("C:") is never created.
    if (!(parent.size() == 2 && parent[1] == L':')) {
      if (auto ok = makeDirectories(api, parent); !ok) return ok;
    }
  }
  if (!api.createDirectory(path.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (isDirectory(api, path)) return {};  // made meanwhile by another caller
    return fail(systemError(err));
  }
  return {};
}

// The data folder, made when missing, then opened and held until the
// caller is done: neither it nor anything on its way below the known folder
// may be a reparse point, so no write lands elsewhere.
struct Folder {
  std::wstring path;
  safe::HeldFolders held;
};

Result<Folder> dataFolder(const Win32& api) {
  PWSTR known = nullptr;
  const HRESULT hr = api.getKnownFolderPath(FOLDERID_LocalAppData, 0 /* KF_FLAG_DEFAULT */, nullptr, &known);
  if (FAILED(hr)) {
    if (known) api.freeTaskMemory(known);
    return fail(systemError(static_cast<DWORD>(hr)));
  }
  std::wstring base(known);
  api.freeTaskMemory(known);
  std::wstring path = base;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += kFolderName;
  // An existing folder or link is left as it is; the hold judges it.
  if (auto ok = makeDirectories(api, path); !ok) return fail(ok.error());
  auto held = safe::holdFolders(*api.folders, base, {std::wstring(kFolderName)});
  if (!held) return fail(std::move(held.error()));
  return Folder{std::move(path), std::move(*held)};
}

// Someone else reading or scanning the file: worth a few short waits.
bool busy(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

// Runs `step` (true on success) up to kBusyTries times while it fails with
// a busy error; the last error stays the thread's last error.
template <class Step>
bool untilNotBusy(const Win32& api, Step step) {
  for (int i = 0;; ++i) {
    if (step()) return true;
    const DWORD err = GetLastError();
    if (!busy(err) || i + 1 == kBusyTries) {
      SetLastError(err);
      return false;
    }
    api.sleep(kBusyWaitMs[i]);
    SetLastError(err);
  }
}

// A number for a temporary name; uniqueness comes from CREATE_NEW.
std::uint64_t nameNumber() {
  static std::atomic<std::uint64_t> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                    (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                    (++counter * 0x9e3779b97f4a7c15ull);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return (x ^ (x >> 31)) % 4294967296ull;
}

}  // namespace

const Win32& systemWin32() {
  static const Win32 api{
      SHGetKnownFolderPath, CoTaskMemFree, GetFileAttributesW, CreateDirectoryW, BCryptGenRandom,
      CreateFileW,          ReadFile,      WriteFile,          FlushFileBuffers, CloseHandle,
      MoveFileExW,          DeleteFileW,   CryptProtectData,   CryptUnprotectData, LocalFree,
      Sleep,                &safe::systemFolderCalls(),
  };
  return api;
}

Result<fs::path> directory(const Win32& api) {
  auto folder = dataFolder(api);
  if (!folder) return fail(folder.error());
  return fs::path(folder->path);
}

namespace {

Result<Store> freshStore(const Win32& api) {
  std::array<std::uint8_t, 32> seed{};
  const NTSTATUS status =
      api.genRandom(nullptr, seed.data(), static_cast<ULONG>(seed.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return fail(systemError(RtlNtStatusToDosError(status)));
  Store fresh;
  fresh.Seed = encodeHex(seed);
  return fresh;
}

// The file's bytes, at most one beyond the limit; none when there is no file.
Result<std::optional<std::string>> readBytes(const Win32& api, const std::wstring& file) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool opened = untilNotBusy(api, [&] {
    h = api.createFile(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  if (!opened) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return fail(systemError(err));
  }
  // Read one byte beyond the limit to tell an oversized file.
  std::string data(kMaxFileBytes + 1, '\0');
  std::size_t size = 0;
  Cleanup closeFile;
  closeFile.add([&] { api.closeHandle(h); });
  while (size < data.size()) {
    DWORD got = 0;
    if (!api.readFile(h, data.data() + size, static_cast<DWORD>(data.size() - size), &got, nullptr)) {
      return fail(lastError());
    }
    if (got == 0) break;
    size += got;
  }
  data.resize(size);
  return std::optional<std::string>(std::move(data));
}

// The store in the file's bytes; every error here means the content is bad.
Result<Store> decode(const Win32& api, std::string& data) {
  if (data.empty() || data.size() > kMaxFileBytes) return fail(std::string(kCorrupt));
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  if (!api.unprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(errorf(kDecrypt, lastError()));
  }
  Cleanup freeOut;
  freeOut.add([&] { api.localFree(out.pbData); });
  return readStore(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
}

// Renames the file beside itself under a name not taken yet.
Result<std::wstring> setAside(const Win32& api, const std::wstring& file) {
  const std::wstring stem = safe::asideName(file);
  for (int n = 1; n <= 100; ++n) {
    const std::wstring aside = n == 1 ? stem : stem + L"-" + std::to_wstring(n);
    if (untilNotBusy(api, [&] { return api.moveFileEx(file.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0; })) {
      return aside;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return fail(systemError(err));
  }
  return fail(systemError(ERROR_FILE_EXISTS));
}

}  // namespace

Result<Store> load(const Win32& api) {
  auto folder = dataFolder(api);
  if (!folder) return fail(folder.error());
  auto data = readBytes(api, folder->path + L"\\" + std::wstring(kFileName));
  if (!data) return fail(std::move(data.error()));
  if (!*data) return freshStore(api);
  return decode(api, **data);
}

Result<Loaded> loadRecovering(const Win32& api) {
  auto folder = dataFolder(api);
  if (!folder) return fail(folder.error());
  const std::wstring file = folder->path + L"\\" + std::wstring(kFileName);
  auto data = readBytes(api, file);
  if (!data) return fail(std::move(data.error()));
  if (!*data) {
    auto fresh = freshStore(api);
    if (!fresh) return fail(std::move(fresh.error()));
    return Loaded{std::move(*fresh), false, std::nullopt, std::nullopt};
  }
  auto store = decode(api, **data);
  if (store) return Loaded{std::move(*store), true, std::nullopt, std::nullopt};
  // Kept, not deleted: the keys may come back (the account's password set
  // back, the file taken home to the machine it came from).
  auto aside = setAside(api, file);
  if (!aside) return fail(errorf("%v; файл не удалось отложить: %w", store.error(), aside.error()));
  auto fresh = freshStore(api);
  if (!fresh) return fail(std::move(fresh.error()));
  return Loaded{std::move(*fresh), false, fs::path(*aside), std::move(store.error())};
}

std::string setAsideNotice(const Loaded& loaded) {
  if (!loaded.setAside) return {};
  const auto path = loaded.setAside->u8string();
  return "Не удалось прочитать файл профилей (" + (loaded.damage ? loaded.damage->message() : std::string()) +
         "): он повреждён или зашифрован для другой учётной записи Windows.\n\nСтарый файл сохранён как " +
         std::string(path.begin(), path.end()) + ".\nVardel начинает с пустым списком профилей.";
}

Status save(const Win32& api, const Store& store) {
  if (auto ok = store.Validate(); !ok) return ok;
  auto folder = dataFolder(api);
  if (!folder) return fail(folder.error());
  auto text = encodeStore(store);
  if (!text) return fail(text.error());

  DATA_BLOB in{static_cast<DWORD>(text->size()), reinterpret_cast<BYTE*>(text->data())};
  DATA_BLOB blob{};
  if (!api.protectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &blob)) {
    return fail(lastError());
  }
  // Declared before the clean-ups that use them, so they outlive them.
  std::wstring temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool moved = false;
  Cleanup cleanup;
  cleanup.add([&] { api.localFree(blob.pbData); });

  for (int attempt = 0; attempt < 10000; ++attempt) {
    temp = folder->path + L"\\profiles-" + std::to_wstring(nameNumber()) + L".tmp";
    // Never through a link that someone put in the temporary's place.
    const bool created = untilNotBusy(api, [&] {
      h = api.createFile(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (created) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(systemError(err));
  }
  if (h == INVALID_HANDLE_VALUE) return fail(systemError(ERROR_FILE_EXISTS));
  // From here the temporary file goes on every way out.
  cleanup.add([&] {
    if (!moved) api.deleteFile(temp.c_str());
  });

  Status written;
  for (DWORD done = 0; done < blob.cbData;) {
    DWORD n = 0;
    if (!api.writeFile(h, blob.pbData + done, blob.cbData - done, &n, nullptr)) {
      written = fail(lastError());
      break;
    }
    if (n == 0) {  // no progress and no error: never loop forever
      written = fail(systemError(ERROR_WRITE_FAULT));
      break;
    }
    done += n;
  }
  if (written && !api.flushFileBuffers(h)) written = fail(lastError());
  const BOOL closed = api.closeHandle(h);
  const DWORD closeErr = GetLastError();
  if (!written) return written;
  if (!closed) return fail(systemError(closeErr));

  const std::wstring file = folder->path + L"\\" + std::wstring(kFileName);
  if (!untilNotBusy(api, [&] {
        return api.moveFileEx(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    return fail(lastError());
  }
  moved = true;
  return {};
}

Result<fs::path> Directory() { return directory(systemWin32()); }
Result<Store> Load() { return load(systemWin32()); }
Result<Loaded> LoadRecovering() { return loadRecovering(systemWin32()); }
Status Save(const Store& store) { return save(systemWin32(), store); }

}  // namespace vardel::profile
