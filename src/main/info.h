#pragma once

#include "core/shell_config.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace quorvane_desktop {

// The answer of qv_info for a page of the window labelled window_label: the hosted app's settings as read, the
// shell's version and the platform, keys in ascending byte order.
nlohmann::json qv_info(std::string_view window_label, const ShellConfig& cfg);

} // namespace quorvane_desktop
