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

}  // namespace vardel::driver
