/*
 * Writes go straight to the standard streams, retrying interrupted and partial writes; colours
 * need no enabling here.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace kestrum::platform {

namespace {
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the remaining bytes without a report.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void enable_console_colors() {}
void write_stdout(std::string_view bytes) { write_fd(STDOUT_FILENO, bytes); }
void write_stderr(std::string_view bytes) { write_fd(STDERR_FILENO, bytes); }

}  // namespace kestrum::platform
