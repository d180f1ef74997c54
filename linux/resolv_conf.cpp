#include "linux/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "linux/small_file.h"

namespace vardel::linuxhost {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "# vardel-linux while connected; original saved in ";
constexpr const char* kCopy = "resolv.conf";          // the original file's bytes
constexpr const char* kLink = "resolv.conf.link";     // or the target of the link it was
constexpr const char* kAbsent = "resolv.conf.absent"; // or: there was none

Error sysError(std::string_view op, const fs::path& path, int err = errno) {
  return errnoError(err, std::string(op) + " " + path.string());
}

// Writes `data` into `path` in place (the file may be a bind mount, which
// cannot be renamed over), creating it with `mode` when missing.
Status writeInPlace(const fs::path& path, std::string_view data, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", path));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(sysError("write", path, err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  const int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (syncErr != 0) return fail(sysError("fsync", path, syncErr));
  return {};
}

// A backup file: written beside, synced, renamed into place.
Status writeBackup(const fs::path& path, std::string_view data) {
  const fs::path temp = path.string() + ".new";
  if (auto ok = writeInPlace(temp, data, 0600); !ok) return ok;
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(sysError("rename", temp));
  return {};
}

bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A regular file that starts with our first line.
bool ours(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto data = readSmallFile(file);
  return data && data->starts_with(kMarker);
}

// Puts the original back from `dir` and forgets the backup.
Status putBack(const fs::path& file, const fs::path& dir) {
  if (present(dir / kLink)) {
    auto target = readSmallFile(dir / kLink);
    if (!target) return fail(target.error());
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(sysError("unlink", file));
    if (::symlink(target->c_str(), file.c_str()) != 0) return fail(sysError("symlink", file));
  } else if (present(dir / kCopy)) {
    auto data = readSmallFile(dir / kCopy);
    if (!data) return fail(data.error());
    if (auto ok = writeInPlace(file, *data); !ok) return ok;
  } else if (present(dir / kAbsent)) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(sysError("unlink", file));
  } else {
    return fail(errorf("%s: нет сохранённой копии в %s", file.string(), dir.string()));
  }
  for (const char* name : {kLink, kCopy, kAbsent}) ::unlink((dir / name).c_str());
  ::rmdir(dir.c_str());
  return {};
}

// When `file` is ours, puts back the original from the folder its first
// line names.
Status restoreNamed(const fs::path& file) {
  if (!ours(file)) return {};
  auto data = readSmallFile(file);
  if (!data) return fail(data.error());
  const auto end = data->find('\n');
  const fs::path dir = data->substr(kMarker.size(), end == std::string::npos ? std::string::npos : end - kMarker.size());
  return putBack(file, dir);
}

}  // namespace

Result<std::function<void()>> ResolvConf::point(const std::vector<boost::asio::ip::address>& servers) const {
  // Ours before we start: left by a run whose journal went with a reboot
  // (it lives in /run), which only this file outlives.
  if (auto left = restoreNamed(file); !left) return fail(left.error());
  std::error_code ec;
  fs::create_directories(backupDir, ec);
  if (ec) return fail(errorf("mkdir %s: %s", backupDir.string(), ec.message()));
  ::chmod(backupDir.c_str(), 0700);
  for (const char* name : {kLink, kCopy, kAbsent}) ::unlink((backupDir / name).c_str());

  struct stat st;
  bool replaceLink = false;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError("stat", file));
    if (auto ok = writeBackup(backupDir / kAbsent, ""); !ok) return fail(ok.error());
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code lec;
    const auto target = fs::read_symlink(file, lec);
    if (lec) return fail(errorf("readlink %s: %s", file.string(), lec.message()));
    if (auto ok = writeBackup(backupDir / kLink, target.string()); !ok) return fail(ok.error());
    replaceLink = true;
  } else {
    auto data = readSmallFile(file);
    if (!data) return fail(data.error());
    if (auto ok = writeBackup(backupDir / kCopy, *data); !ok) return fail(ok.error());
  }

  std::string text = std::string(kMarker) + backupDir.string() + "\n";
  for (const auto& s : servers) text += "nameserver " + s.to_string() + "\n";
  if (replaceLink && ::unlink(file.c_str()) != 0) return fail(sysError("unlink", file));
  if (auto ok = writeInPlace(file, text); !ok) {
    (void)putBack(file, backupDir);
    return fail(ok.error());
  }
  return std::function<void()>([file = file, dir = backupDir] { (void)putBack(file, dir); });
}

Result<bool> ResolvConf::restore() const {
  const bool saved = present(backupDir / kLink) || present(backupDir / kCopy) || present(backupDir / kAbsent);
  if (ours(file) || (saved && !present(file) && !present(backupDir / kAbsent))) {
    if (auto ok = putBack(file, backupDir); !ok) return fail(ok.error());
    return true;
  }
  // The original is in place (the kill came before our file or after the
  // undo): the backup is all that is left.
  for (const char* name : {kLink, kCopy, kAbsent}) ::unlink((backupDir / name).c_str());
  for (const char* name : {kLink, kCopy, kAbsent}) ::unlink((backupDir / (std::string(name) + ".new")).c_str());
  ::rmdir(backupDir.c_str());
  return false;
}

}  // namespace vardel::linuxhost
