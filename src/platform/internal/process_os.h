// What each operating system gives the child-process runner: starting a
// child in a tree of its own, its two output pipes and its exit as Asio
// operations, and ending or releasing the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"
#include "platform/process.h"

namespace kestrum::platform::process_os {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

enum class Stream { out = 0, err = 1 };

// Dropping a Child ends its tree unless release_tree() was called (or, on
// Windows, the run outlives the agent: then only end_tree() ends it).
class Child {
 public:
  virtual ~Child() = default;

  virtual std::uint32_t pid() const = 0;

  // Run on the strand; their handlers are called there.
  virtual void async_read(Stream stream, boost::asio::mutable_buffer buffer,
                          std::function<void(boost::system::error_code, std::size_t)> handler) = 0;
  virtual void async_wait_exit(std::function<void(std::int32_t exit_code)> handler) = 0;
  // Closes our ends of the pipes and stops the exit wait; pending handlers
  // are called with an error (the exit handler not at all).
  virtual void close() = 0;

  // Callable from any thread.
  virtual void end_tree() = 0;
  // From now on nothing but end_tree() ends the tree.
  virtual void release_tree() = 0;
};

// The command line that a Windows child of `spec` gets, in UTF-16 as
// CreateProcess takes it: the program's full path in quotes, then the raw
// line as written or each argument as quote_argument() carries it, each
// after a blank. The same on every system, so that its length (what cmd
// counts) is known before anything starts.
std::u16string command_line(const std::filesystem::path& program, const ProcessSpec& spec);

Result<std::unique_ptr<Child>> spawn(const Strand& strand, const ProcessSpec& spec,
                                     const std::filesystem::path& program);

// Searched after the agent's own folder and before PATH.
std::vector<std::filesystem::path> system_program_dirs();
// The file names that a program name may stand for (Windows: ".exe" added
// when the name has no extension).
std::vector<std::filesystem::path> program_file_names(const std::filesystem::path& name);
bool is_program_file(const std::filesystem::path& path);
char path_list_separator();

}  // namespace kestrum::platform::process_os
