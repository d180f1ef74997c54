// Windows error numbers as errors: the system's message for the number,
// with the number attached (ErrorKind::System). Windows builds only.
#pragma once

#ifndef _WIN32
#error "system_error.h is for Windows builds"
#endif

#include <cstdint>

#include "core/base/error.h"

namespace vardel {

Error systemError(std::uint32_t code);
// The calling thread's last-error code.
Error lastSystemError();

}  // namespace vardel
