// Nothing else may live in this file: a test build of the executable links its
// own definition of default_timings() in place of this object file.
#include "core/timings.h"

namespace kestrum {

const Timings& default_timings() {
  static const Timings timings;
  return timings;
}

}  // namespace kestrum
