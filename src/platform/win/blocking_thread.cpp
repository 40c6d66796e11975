/*
 * Joins the calling thread to COM's multithreaded apartment for the scope's lifetime, and leaves
 * it only if joining succeeded.
 */
#include "platform/internal/blocking_thread.h"

#include <objbase.h>

namespace kestrum::platform {

BlockingThreadScope::BlockingThreadScope() { initialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }

BlockingThreadScope::~BlockingThreadScope() {
  if (initialised_) CoUninitialize();
}

}  // namespace kestrum::platform
