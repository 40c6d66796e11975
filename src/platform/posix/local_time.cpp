/*
 * Converts a system-clock instant to local civil time with localtime_r, which applies the
 * process's time zone.
 */
#include <time.h>

#include "platform/timefmt.h"

namespace kestrum {

CivilTime local_civil(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  // struct tm counts years from 1900 and months from zero, so both are shifted; the last field is
  // always zero.
  return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
          static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
          static_cast<unsigned>(local.tm_sec), 0};
}

}  // namespace kestrum
