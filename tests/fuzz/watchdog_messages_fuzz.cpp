// The watchdog pipe's readers on arbitrary lines. Beyond not crashing: a
// command or reply that reads, written back by the writer, reads to the same
// value.
#include <cstdint>
#include <string>
#include <string_view>

#include "session/watchdog_messages.h"
#include "fuzz_fail.h"

using namespace kestrum::watchdog_pipe;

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
