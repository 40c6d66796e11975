// What each thread of the blocking pool holds for its whole life: on Windows
// COM in the multithreaded apartment, so that WMI and other COM calls can be
// made from any pool thread.
#pragma once

namespace kestrum::platform {

class BlockingThreadScope {
 public:
  BlockingThreadScope();
  ~BlockingThreadScope();
  BlockingThreadScope(const BlockingThreadScope&) = delete;
  BlockingThreadScope& operator=(const BlockingThreadScope&) = delete;

 private:
  bool initialised_ = false;
};

}  // namespace kestrum::platform
