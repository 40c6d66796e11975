// Terminal traffic of a tunnel: the one record that travels both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrum::protocol {

struct TunnelDataPayload {
  struct Terminal {
    std::string command;
    bool operator==(const Terminal&) const = default;
  };
  struct TerminalOutput {
    // "stdout" and "stderr" on the wire (the C library claims those names).
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> exit_code;
    bool operator==(const TerminalOutput&) const = default;
  };
  std::variant<Terminal, TerminalOutput> value;
  bool operator==(const TunnelDataPayload&) const = default;
};

}  // namespace kestrum::protocol
