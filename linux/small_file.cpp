/*
 * Reads the file in pieces of up to 4 KiB until the end, without asking for its size first.
 */
#include "linux/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vardel::linuxhost {

Result<std::string> readSmallFile(const std::filesystem::path& path, bool missingIsEmpty) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missingIsEmpty) return data;
    return fail(errnoError(errno, "open " + path.string()));
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is kept first.
      const int err = errno;
      ::close(fd);
      return fail(errnoError(err, "read " + path.string()));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Exactly 1 MiB still passes, and data exceeds the limit by at most one piece.
    if (data.size() > (1 << 20)) {
      ::close(fd);
      return fail(errnoError(EFBIG, "read " + path.string()));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace vardel::linuxhost
