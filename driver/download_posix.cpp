/*
 * Finds the running program through procfs and creates the driver folder with ordinary
 * permissions, without locking it.
 */
#include <filesystem>
#include <system_error>

#include "driver/download.h"

namespace vardel::driver {

Result<std::string> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error("executable path: " + ec.message(), ErrorCode{ErrorKind::Errno, ec.value()}));
  return path.string();
}

Result<std::shared_ptr<void>> holdDriverFolder(const std::string& root, const Options&) {
  if (auto made = createFolders((std::filesystem::path(root) / kDriverFolder).string()); !made) {
    return fail(std::move(made.error()));
  }
  // A null pointer is the success value here, so callers must test the Result, not the pointer
  // inside.
  return std::shared_ptr<void>();
}

}  // namespace vardel::driver
