#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// What a test build of the shell replaces: the shipped build links the definitions of "platform_update_shipped",
// a test build links its own before them.
namespace quorvane_desktop::platform::update {

// Certificates that the feed and package downloads trust instead of the system's; none in a shipped build.
std::optional<std::filesystem::path> trusted_certificates_override();

// Called as an installation or a trial start reaches each named step; nothing happens there in a shipped build.
void on_install_step(std::string_view step);

} // namespace quorvane_desktop::platform::update
