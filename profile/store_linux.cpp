// The store on Linux: "profiles.json" in $XDG_CONFIG_HOME/vardel (or
// ~/.config/vardel). There is no DPAPI here: the file is plain JSON that only
// its owner can read and write (0600, in a folder of mode 0700). Saving writes
// a temporary file "profiles-*.tmp" in the same folder, syncs it, renames it
// onto the store and syncs the folder, so a crash leaves the old store or the
// new one.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/base/cleanup.h"
#include "core/profile/text.h"
#include "profile/json.h"
#include "profile/store.h"

namespace vardel::profile {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "profiles.json";
constexpr std::string_view kCorrupt = "повреждён файл профилей";

Error sysError(std::string_view op, const fs::path& path, int err = errno) {
  return errnoError(err, std::string(op) + " " + path.string());
}

Result<fs::path> configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  std::array<char, 4096> buf;
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir) / ".config";
  }
  return fail("не найдена папка настроек: не заданы XDG_CONFIG_HOME и HOME");
}

// mkdir -p with mode 0700 for every folder it creates.
Status makeDirectories(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", partial));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(sysError("stat", dir));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", dir, ENOTDIR));
  // The folder holds the node's key: keep it to its owner.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(sysError("chmod", dir));
  return {};
}

Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// A number for a temporary name; uniqueness comes from O_EXCL, not from here.
std::uint64_t nameNumber() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9e3779b97f4a7c15ull);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return (x ^ (x >> 31)) % 4294967296ull;
}

Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<fs::path> Directory() {
  auto home = configHome();
  if (!home) return fail(home.error());
  fs::path dir = *home / "vardel";
  if (auto ok = makeDirectories(dir); !ok) return fail(ok.error());
  return dir;
}

Result<Store> Load() {
  auto dir = Directory();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / kFileName;

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return fail(sysError("open", file));
    std::array<std::uint8_t, 32> seed;
    if (auto ok = randomBytes(seed); !ok) return fail(ok.error());
    Store fresh;
    fresh.Seed = encodeHex(seed);
    return fresh;
  }
  Cleanup cleanup;
  cleanup.add([fd] { ::close(fd); });

  // Read one byte beyond the limit to tell an oversized file.
  std::string data(kMaxFileBytes + 1, '\0');
  std::size_t size = 0;
  while (size < data.size()) {
    const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", file));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size == 0 || size > kMaxFileBytes) return fail(std::string(kCorrupt));
  data.resize(size);
  return readStore(data);
}

Status Save(const Store& store) {
  if (auto ok = store.Validate(); !ok) return ok;
  auto dir = Directory();
  if (!dir) return fail(dir.error());
  auto text = encodeStore(store);
  if (!text) return fail(text.error());

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    temp = *dir / ("profiles-" + std::to_string(nameNumber()) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(sysError("open", temp));
  }
  if (fd < 0) return fail(sysError("open", temp, EEXIST));
  // From here the temporary file goes on every way out; after the rename
  // there is nothing left to remove.
  Cleanup cleanup;
  cleanup.add([&temp] { ::unlink(temp.c_str()); });

  Status written = writeAll(fd, *text, temp);
  if (written && ::fchmod(fd, 0600) != 0) written = fail(sysError("chmod", temp));
  if (written && ::fsync(fd) != 0) written = fail(sysError("fsync", temp));
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!written) return written;
  if (closeErr != 0) return fail(sysError("close", temp, closeErr));

  const fs::path file = *dir / kFileName;
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(sysError("rename", temp));
  cleanup.dismiss();

  // Make the rename itself durable.
  const int dfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(sysError("open", *dir));
  const int syncErr = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  if (syncErr != 0) return fail(sysError("fsync", *dir, syncErr));
  return {};
}

}  // namespace vardel::profile
