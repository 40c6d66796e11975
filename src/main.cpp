/*
 * Runs the agent: builds the Runtime and drives async_main to completion on it. It then maps the
 * outcome to an exit code: 101 when the runtime cannot be built, the argument parser's own code
 * when it set one, 1 with the error report on stderr, otherwise 0.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "entry/entry.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "core/runtime.h"

int main(int argc, char** argv) {
  kestrum::platform::return_large_blocks_to_system();
  std::vector<std::string> args = kestrum::platform::command_line_args(argc, argv);
  std::optional<kestrum::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    kestrum::platform::write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 101;
  }
  kestrum::MainOutcome outcome = runtime->block_on(kestrum::async_main(std::move(args)));
  // Cancels the tasks still alive; only then may the logging go.
  runtime.reset();
  outcome.logging.reset();
  if (outcome.parser_exit) return *outcome.parser_exit;
  if (!outcome.status) {
    kestrum::platform::write_stderr("Error: " + outcome.status.error().report() + "\n");
    return 1;
  }
  return 0;
}
