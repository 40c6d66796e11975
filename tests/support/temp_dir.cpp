/*
 * Creates a uniquely named folder under the system temporary directory when built, and removes it
 * with all its contents when destroyed.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace kestrum::test {

TempDir::TempDir(std::string_view prefix) {
  std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + name);
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrum::test
