// Ends a fuzz run on a broken property, with the inputs that show it: the
// fuzzer keeps the input that reached the abort.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  %.*s\n", what, static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(b.size()), b.data());
  std::abort();
}
