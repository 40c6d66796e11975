// The watchdog pipe's readers on arbitrary lines. Beyond not crashing: a
// command or reply that reads, written back by the writer, reads to the same
// value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/watchdog_messages.h"

using namespace kestrum::watchdog_pipe;

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  %.*s\n  %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto command = deserialize_watchdog_command(text)) {
    const std::string written = serialize_watchdog_command(*command);
    auto again = deserialize_watchdog_command(written);
    if (!again || !(*again == *command)) fail("command does not read back", text, written);
    (void)watchdog_command_debug_fmt(*command);
  }
  if (auto reply = deserialize_watchdog_response(text)) {
    const std::string written = serialize_watchdog_response(*reply);
    auto again = deserialize_watchdog_response(written);
    if (!again || !(*again == *reply)) fail("reply does not read back", text, written);
  }
  return 0;
}
