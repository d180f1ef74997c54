/*
 * Errors form a chain of causes, and the lookups here walk it outermost first. The constructors
 * attach a code to cancellation, deadline and errno failures, while caught exceptions become plain
 * text without one. The formatter behind errorf fills in the text and links the wrapped error, so
 * a code set deep down is still found.
 */
#include "core/base/error.h"

#include <cstring>
#include <fmt/format.h>

namespace vardel {

std::optional<ErrorCode> Error::findCode(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ && e->code_->kind == kind) return e->code_;
  }
  return std::nullopt;
}

bool Error::has(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // An error without a code never matches. Kind and value must both agree: Errno 2 is not found
    // by asking for Errno 13.
    if (e->code_ == code) return true;
  }
  return false;
}

Error cancelledError() { return Error("context canceled", ErrorCode{ErrorKind::Cancelled}); }
Error deadlineError() { return Error("context deadline exceeded", ErrorCode{ErrorKind::Deadline}); }

Error errnoError(int err, std::string_view what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  return Error(std::move(text), ErrorCode{ErrorKind::Errno, err});
}

Error fromException(const std::exception& e) { return Error(e.what()); }

Error fromException(const std::exception_ptr& e) {
  try {
    // `e` must hold an exception, since rethrowing a null pointer is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return fromException(x);
  } catch (...) {
    return Error("unknown exception");
  }
}

namespace detail {

namespace {
void appendValue(std::string& out, const FormatArg& arg) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          out.append(v);
        } else if constexpr (std::is_same_v<V, const Error*>) {
          if (v != nullptr) out.append(v->message());
        } else {
          out.append(fmt::format("{}", v));
        }
      },
      arg);
}
}  // namespace

Error format(std::string_view fmt, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::shared_ptr<const Error> cause;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // With the single argument 5, "%d of %d" gives "5 of %!d(MISSING)"; surplus arguments are
    // ignored.
    if (next >= count) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next++];
    appendValue(out, arg);
    // The argument's type, not the verb, picks the text; the verb matters only here. The cause is
    // a copy because the argument merely points at the caller's error.
    if (verb == 'w' && !cause) {
      if (auto* const* e = std::get_if<const Error*>(&arg); e && *e) {
        cause = std::make_shared<const Error>(**e);
      }
    }
  }
  return Error(std::move(out), std::nullopt, std::move(cause));
}

}  // namespace detail
}  // namespace vardel
