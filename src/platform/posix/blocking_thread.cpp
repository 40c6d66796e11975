/*
 * Outside Windows a pool thread needs no setup, so both ends are empty.
 */
#include "platform/internal/blocking_thread.h"

namespace kestrum::platform {

BlockingThreadScope::BlockingThreadScope() = default;
BlockingThreadScope::~BlockingThreadScope() = default;

}  // namespace kestrum::platform
