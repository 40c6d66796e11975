// Upload of the agent's own new log lines: the lines of agent.log and of
// today's and yesterday's daily files written since the last accepted upload
// (never more than 48 hours back), sent oldest first in log_upload messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/reports.h"
#include "session/outbound.h"

namespace kestrum {

struct LogUploadOptions {
  // The folder of the log files and the state file; the agent's data folder
  // when empty.
  std::filesystem::path data_dir;
  // The current UTC time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // One message holds at most this many lines and about this many bytes of
  // line text (more only for a single line larger than that, which goes
  // alone), so that a backlog never makes one oversized frame and a large
  // log is sent with little memory held at a time.
  std::size_t max_lines_per_message = 5000;
  std::size_t max_bytes_per_message = 256 * 1024;
};

std::filesystem::path upload_state_path(const std::filesystem::path& data_dir);

// One line of a log file, or nothing when it is not a log event line.
std::optional<protocol::LogLine> parse_log_line(std::string_view line);

// One upload run; never fails. Runs of the whole process take turns. The
// files are read a piece at a time and one message of lines is held at once.
// Of today's file, which the logger still writes, a last line without its
// line feed waits for the next run; of the others it is whole.
boost::asio::awaitable<void> upload_new_log_lines(transport::OutboundSender sender, LogUploadOptions options = {});

}  // namespace kestrum
