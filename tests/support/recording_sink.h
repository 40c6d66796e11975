// A tray client's receiving end for tests: records every connection change
// it is sent; a closed one refuses them, as a client that has left.
#pragma once

#include <vector>

#include "core/state.h"

namespace kestrum::test {

class RecordingSink final : public StatusSink {
 public:
  explicit RecordingSink(bool closed = false) : closed_(closed) {}
  bool try_send(bool connected) override {
    if (closed_) return false;
    values.push_back(connected);
    return true;
  }
  bool is_closed() const override { return closed_; }
  std::vector<bool> values;

 private:
  bool closed_;
};

}  // namespace kestrum::test
