#pragma once

#include "control/control.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {
class App;
}

namespace quorvane_desktop::control {

// {"error":{"code":-32603,"message":"Vantry's hub is not listening"},"id":null,"jsonrpc":"2.0"}
nlohmann::json missing_answer();

// The hand-over of the real shell: the message's text and session key, sent from the main thread to the page of the
// window "main", whose bridge calls the page's relay handler with them (or answers "missing" where it has none).
HubLink hub_window_link(platform::App& app, std::weak_ptr<Control> control);

// The hub page's answer for a relay id; an answer for a relay that no longer waits is dropped.
Result<void> qv_control_reply(
    Control& control, std::string_view label, std::uint64_t id, std::optional<nlohmann::json> answer, bool missing);

} // namespace quorvane_desktop::control
