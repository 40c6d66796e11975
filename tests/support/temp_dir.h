// A private folder for one test: a new, unique name each time, removed with
// its owner.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrum-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrum::test
