// Precompiled for every translation unit of the agent: the standard library
// and fmt. Asio and Beast are kept to the files that use them (see
// platform/asio_impl.cpp) so that most units never parse them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
