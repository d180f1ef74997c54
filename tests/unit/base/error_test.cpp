/*
 * Checks the error value: errorf builds its message from a format, and %w also keeps the wrapped
 * error as the cause. has and findCode then search that chain for a code, so a caller can test for
 * a kind however many layers of text were added. The last test covers Result, which holds either a
 * value or such an error.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(Error, FormatsVerbs) {
  const Error cause("connection refused");
  // Integers print by their own type: the largest unsigned 64-bit value stays positive next to a
  // signed -1. A missing argument leaves a marker in the text, and a lone % at the end stays as it
  // is.
  struct Case {
    Error got;
    const char* want;
  } cases[] = {
      {errorf("CONNECT %s: %v", "example.org:443", cause), "CONNECT example.org:443: connection refused"},
      {errorf("DoH HTTP %d", 503), "DoH HTTP 503"},
      {errorf("%d of %d", std::uint64_t{18446744073709551615ull}, -1), "18446744073709551615 of -1"},
      {errorf("100%% done"), "100% done"},
      {errorf("missing %s"), "missing %!s(MISSING)"},
      {errorf("trailing %"), "trailing %"},
      {errorf("настройка DNS: %w (%s)", cause, "Vardel"), "настройка DNS: connection refused (Vardel)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want);
}

TEST(Error, WrapKeepsCauseButValueDoesNot) {
  const Error cause("boom", ErrorCode{ErrorKind::Errno, 111});
  const Error wrapped = errorf("dial: %w", cause);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "boom");
  EXPECT_TRUE(wrapped.has(ErrorCode{ErrorKind::Errno, 111}));

  const Error printed = errorf("dial: %v", cause);
  EXPECT_EQ(printed.cause(), nullptr);
  EXPECT_FALSE(printed.has(ErrorKind::Errno));
}

TEST(Error, CodeFoundThroughSeveralWraps) {
  Error e("Access is denied.", ErrorCode{ErrorKind::System, 5});
  for (const char* layer : {"FwpmEngineOpen0: %w", "WFP DNS: %w", "%w\n\ndiagnostics"}) {
    // The new error holds the old e as its cause and then replaces it, so the cause must not refer
    // to the variable e. Three rounds over the original give the four links counted below.
    e = errorf(layer, e);
  }
  EXPECT_EQ(e.message(), "WFP DNS: FwpmEngineOpen0: Access is denied.\n\ndiagnostics");
  const auto code = e.findCode(ErrorKind::System);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->value, 5);
  EXPECT_FALSE(e.has(ErrorKind::Cancelled));
  // The chain is a copy: the original error outlives nothing it points to.
  int depth = 0;
  for (const Error* p = &e; p; p = p->cause()) ++depth;
  EXPECT_EQ(depth, 4);
}

TEST(Error, OnlyFirstWrapBecomesTheCause) {
  const Error a("a", ErrorCode{ErrorKind::Cancelled});
  const Error b("b", ErrorCode{ErrorKind::Deadline});
  // Both texts reach the message, but only a joins the chain, so the Deadline code of b cannot be
  // found.
  const Error e = errorf("%w and %w", a, b);
  EXPECT_EQ(e.message(), "a and b");
  EXPECT_TRUE(e.has(ErrorKind::Cancelled));
  EXPECT_FALSE(e.has(ErrorKind::Deadline));
}

TEST(Error, ResultCarriesEitherSide) {
  // The return type is spelled out because the two returns differ in type and each converts to
  // Result<int>.
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return fail("negative");
    return v * 2;
  };
  EXPECT_EQ(parse(4).value(), 8);
  EXPECT_EQ(parse(-1).error().message(), "negative");
}

}  // namespace
}  // namespace vardel
