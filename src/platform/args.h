#pragma once

#include <string>
#include <vector>

namespace kestrum::platform {

// The process's arguments as UTF-8, without the program name. Windows reads
// its own Unicode command line; elsewhere argv is taken as it is.
std::vector<std::string> command_line_args(int argc, char** argv);

}  // namespace kestrum::platform
