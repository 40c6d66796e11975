// Runs one WMI query through the agent's WMI facility and prints what came
// back, for the Wine tests:
//
//   kestrum-wmi-query NAMESPACE WQL
//
// prints "row N" before each row, then "  Name: kind value" for each value
// (kinds: null, text, int, uint, real, bool, date, array), and at the end
// "rows: N"; a failed query prints "error: ..." and exits with 1.
#include <cstdio>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/args.h"
#include "platform/wmi.h"

namespace {

using namespace kestrum::platform;

std::string render(const wmi::Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::string& s) const { return "text \"" + s + "\""; }
    std::string operator()(std::int64_t i) const { return "int " + std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return "uint " + std::to_string(u); }
    std::string operator()(double d) const { return "real " + std::to_string(d); }
    std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
    std::string operator()(const wmi::DateTime& d) const { return "date " + d.cim_text; }
    std::string operator()(const wmi::Array& a) const {
      std::string out = "array [";
      for (std::size_t i = 0; i < a.size(); ++i) out += (i == 0 ? "" : ", ") + render(a[i]);
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value.v);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = command_line_args(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: kestrum-wmi-query NAMESPACE WQL\n");
    return 2;
  }
  int code = 1;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const auto rows = co_await wmi::query(args[0], args[1], std::chrono::seconds(60));
        if (!rows) {
          std::printf("error: %s\n", rows.error().message().c_str());
          co_return;
        }
        for (std::size_t i = 0; i < rows->size(); ++i) {
          std::printf("row %zu\n", i + 1);
          for (const auto& [name, value] : (*rows)[i].values) std::printf("  %s: %s\n", name.c_str(), render(value).c_str());
        }
        std::printf("rows: %zu\n", rows->size());
        code = 0;
      },
      boost::asio::detached);
  io.run();
  std::fflush(stdout);
  return code;
}
