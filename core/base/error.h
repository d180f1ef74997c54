// The one error value of the system: a message, an optional wrapped cause
// and an optional code. Formats follow the project's conventions: "%w" keeps
// the cause in the chain, "%v" prints a value (an error's message), "%s"
// text as it is and "%d" a decimal number.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vardel {

enum class ErrorKind {
  System,    // a Windows error number
  Errno,     // a POSIX errno
  Cancelled, // the context was cancelled
  Deadline,  // the context's deadline passed
};

struct ErrorCode {
  ErrorKind kind;
  std::int64_t value = 0;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<ErrorCode> code = std::nullopt,
                 std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), code_(code), cause_(std::move(cause)) {}

  const std::string& message() const { return message_; }
  const std::optional<ErrorCode>& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The first code of the given kind along the chain, this error first.
  std::optional<ErrorCode> findCode(ErrorKind kind) const;
  // True when this error or a cause carries exactly this code.
  bool has(ErrorCode code) const;
  bool has(ErrorKind kind) const { return findCode(kind).has_value(); }

 private:
  std::string message_;
  std::optional<ErrorCode> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

Error cancelledError();
Error deadlineError();
Error errnoError(int err, std::string_view what = {});

namespace detail {
using FormatArg = std::variant<std::string_view, std::int64_t, std::uint64_t, const Error*>;
inline FormatArg toArg(const Error& e) { return &e; }
inline FormatArg toArg(std::string_view s) { return s; }
inline FormatArg toArg(const std::string& s) { return std::string_view(s); }
inline FormatArg toArg(const char* s) { return std::string_view(s); }
template <std::signed_integral T>
FormatArg toArg(T v) { return static_cast<std::int64_t>(v); }
template <std::unsigned_integral T>
FormatArg toArg(T v) { return static_cast<std::uint64_t>(v); }
Error format(std::string_view fmt, const FormatArg* args, std::size_t count);
}  // namespace detail

// errorf("CONNECT %s: %v", dest, err), errorf("WFP DNS: %w", err).
// The first "%w" argument becomes the cause; its code stays reachable.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  const detail::FormatArg list[] = {detail::toArg(args)..., detail::FormatArg{}};
  return detail::format(fmt, list, sizeof...(Args));
}

// Exceptions from libraries end here and become errors.
Error fromException(const std::exception& e);
// The same for a caught exception of any type.
Error fromException(const std::exception_ptr& e);

}  // namespace vardel
