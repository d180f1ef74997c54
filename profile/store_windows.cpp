// The store on Windows: "profiles.dat" in %LOCALAPPDATA%\Vardel,
// holding exactly the DPAPI blob (current user, CRYPTPROTECT_UI_FORBIDDEN) of
// the store's JSON text. Saving writes an exclusive temporary file
// "profiles-*.tmp" in the same folder, flushes and closes it, and moves it
// onto the store with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
#include "profile/store_windows.h"

#include <winternl.h>

#include <array>
#include <atomic>
#include <string_view>

#include "core/base/cleanup.h"
#include "profile/json.h"
#include "profile/store.h"
#include "profile/text.h"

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

Result<std::wstring> dataFolder(const Win32& api) {
  PWSTR known = nullptr;
  const HRESULT hr = api.getKnownFolderPath(FOLDERID_LocalAppData, 0 /* KF_FLAG_DEFAULT */, nullptr, &known);
  if (FAILED(hr)) {
    if (known) api.freeTaskMemory(known);
    return fail(systemError(static_cast<DWORD>(hr)));
  }
  std::wstring path(known);
  api.freeTaskMemory(known);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += kFolderName;
  if (auto ok = makeDirectories(api, path); !ok) return fail(ok.error());
  return path;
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
  };
  return api;
}

Result<fs::path> directory(const Win32& api) {
  auto folder = dataFolder(api);
  if (!folder) return fail(folder.error());
  return fs::path(*folder);
}

Result<Store> load(const Win32& api) {
  auto folder = dataFolder(api);
  if (!folder) return fail(folder.error());
  const std::wstring file = *folder + L"\\" + std::wstring(kFileName);

  const HANDLE h = api.createFile(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(systemError(err));
    std::array<std::uint8_t, 32> seed{};
    const NTSTATUS status =
        api.genRandom(nullptr, seed.data(), static_cast<ULONG>(seed.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return fail(systemError(RtlNtStatusToDosError(status)));
    Store fresh;
    fresh.Seed = encodeHex(seed);
    return fresh;
  }

  // Read one byte beyond the limit to tell an oversized file.
  std::string data(kMaxFileBytes + 1, '\0');
  std::size_t size = 0;
  {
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
  }
  if (size == 0 || size > kMaxFileBytes) return fail(std::string(kCorrupt));

  DATA_BLOB in{static_cast<DWORD>(size), reinterpret_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  if (!api.unprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(errorf(kDecrypt, lastError()));
  }
  Cleanup freeOut;
  freeOut.add([&] { api.localFree(out.pbData); });
  return readStore(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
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
    temp = *folder + L"\\profiles-" + std::to_wstring(nameNumber()) + L".tmp";
    h = api.createFile(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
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

  const std::wstring file = *folder + L"\\" + std::wstring(kFileName);
  if (!api.moveFileEx(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError());
  }
  moved = true;
  return {};
}

Result<fs::path> Directory() { return directory(systemWin32()); }
Result<Store> Load() { return load(systemWin32()); }
Status Save(const Store& store) { return save(systemWin32(), store); }

}  // namespace vardel::profile
