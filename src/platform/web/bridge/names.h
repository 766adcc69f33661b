#pragma once

#include <string_view>

namespace quorvane_desktop::platform::bridge {

// The page global that holds the invoke function. The web-process extension defines it, pages/bridge.js and the
// shell's push scripts use it by this name.
inline constexpr std::string_view invoke_global = "__qvInternals";

} // namespace quorvane_desktop::platform::bridge
