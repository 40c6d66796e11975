// The runtime lives in core, where both service hosts reach it.
#pragma once

#include "core/runtime.h"
