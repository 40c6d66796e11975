/*
 * Sends UTF-8 text to an output, turning it into UTF-16 only when that output is a console.
 */
#include "platform/console.h"

#include <string>

#include "platform/utf8.h"

namespace kestrum::platform {

void write_text(TextOutput& output, std::string_view utf8) {
  if (output.is_console())
    output.write_console(to_utf16_lossy(utf8));
  else
    output.write_bytes(utf8);
}

}  // namespace kestrum::platform
