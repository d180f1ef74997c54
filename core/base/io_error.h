// Asio and system error codes as errors. System errors keep their number
// (errno, or the Windows error number) as the error's code.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/error.h"

namespace vardel {

inline Error ioError(const boost::system::error_code& ec) {
  // A stream's deadline passed (or the system gave up on a connection):
  // one plain text on every platform.
  if (ec == boost::asio::error::timed_out) {
#ifdef _WIN32
    return Error("i/o timeout", ErrorCode{ErrorKind::System, ec.value()});
#else
    return Error("i/o timeout", ErrorCode{ErrorKind::Errno, ec.value()});
#endif
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
#ifdef _WIN32
    const ErrorKind kind = ec.category() == boost::system::generic_category() ? ErrorKind::Errno : ErrorKind::System;
#else
    const ErrorKind kind = ErrorKind::Errno;
#endif
    return Error(ec.message(), ErrorCode{kind, ec.value()});
  }
  return Error(ec.message());
}

}  // namespace vardel
