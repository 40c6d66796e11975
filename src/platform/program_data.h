#pragma once

#include <filesystem>

namespace kestrum::platform {

// The machine-wide application data folder when the ProgramData variable does
// not name one: C:\ProgramData on Windows; elsewhere the folder that holds
// data_dir() stands in.
std::filesystem::path default_program_data_dir();

}  // namespace kestrum::platform
