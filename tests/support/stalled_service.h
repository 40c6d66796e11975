// A loopback port that takes connections and never answers: a service that
// stalls, for the time-outs of outside requests.
#pragma once

#include <cstdint>
#include <string>

namespace kestrum::test {

class StalledService {
 public:
  StalledService();
  ~StalledService();
  StalledService(const StalledService&) = delete;
  StalledService& operator=(const StalledService&) = delete;

  // "http://127.0.0.1:PORT/".
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kestrum::test
