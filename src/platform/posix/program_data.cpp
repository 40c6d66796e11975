/*
 * The program-data directory is the parent of data_dir(), e.g. /var/lib.
 */
#include "platform/program_data.h"

#include "platform/paths.h"

namespace kestrum::platform {

std::filesystem::path default_program_data_dir() { return data_dir().parent_path(); }

}  // namespace kestrum::platform
