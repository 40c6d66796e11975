/*
 * Checks how Error::report prints a chain of contexts over a root cause, and that Result::context
 * wraps only errors. Errors are built innermost first, then wrapped outward.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Builds an error from the last (innermost) message and adds the others as contexts from inner to
// outer; for {"outer", "middle", "inner"} that is Error("inner"), then context("middle"), then
// context("outer").
Error chain(std::initializer_list<const char*> outer_to_inner) {
  std::vector<const char*> v(outer_to_inner);
  Error e(v.back());
  for (auto it = v.rbegin() + 1; it != v.rend(); ++it) e.context(*it);
  return e;
}

TEST(ErrorReport, PrintsTheChainAsMainDoes) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {chain({"Server URL cannot be empty"}), "Server URL cannot be empty"},
      {chain({"Failed to start service dispatcher", "The service process could not connect (os error 1063)"}),
       "Failed to start service dispatcher\n\nCaused by:\n    The service process could not connect (os error 1063)"},
      {chain({"outer", "middle", "inner"}), "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      // Multi-line causes keep their indent.
      {chain({"outer", "line one\nline two"}), "outer\n\nCaused by:\n    line one\n    line two"},
      {chain({"outer", "a\nb", "c"}), "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

TEST(ErrorReport, IndexFieldIsFiveWideBeyondTenCauses) {
  Error e("innermost");
  // Eleven contexts over one cause leave eleven causes numbered 0 to 10; the index field stays
  // five wide, so "10" takes three leading spaces where "0" takes four.
  for (int i = 0; i < 11; ++i) e.context("ctx");
  const std::string report = e.report();
  EXPECT_NE(report.find("\n   10: innermost"), std::string::npos) << report;
}

TEST(Result, ContextWrapsOnlyErrors) {
  Result<int> ok = 5;
  // On a value, context adds nothing and the value passes through.
  EXPECT_EQ(*std::move(ok).context("never"), 5);
  Result<int> bad = Error("cause");
  Result<int> wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "outer");
  // The chain holds the new outer message and the original cause.
  EXPECT_EQ(wrapped.error().chain().size(), 2u);
}

}  // namespace
}  // namespace kestrum
