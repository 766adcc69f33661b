#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvane_desktop::control {

// The local control endpoint: its bearer token, the running server and the relays waiting for the hub page.
struct Control {
    static constexpr std::string_view type_name = "quorvane_desktop::control::Control";

    std::mutex token_mutex;
    std::optional<std::string> token;
};

} // namespace quorvane_desktop::control
