#pragma once

#include <string_view>

namespace quorvane_desktop::platform::bridge {

// The page global that holds the invoke function. The web-process extension defines it, pages/bridge.js and the
// shell's push scripts use it by this name.
inline constexpr std::string_view invoke_global = "__qvInternals";

// The hub page's handler of relayed messages, which pages/bridge.js defines, and the command through which a page
// without one answers a relay as missing.
inline constexpr std::string_view relay_handler_global = "__qvDesktopControl";
inline constexpr std::string_view relay_fallback_command = "qv_control_reply";

} // namespace quorvane_desktop::platform::bridge
