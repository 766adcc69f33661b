/*
 * Shipped definitions of the update seams: no certificate override, and install steps do nothing.
 */
#include "platform/update/seams.h"

namespace quorvane_desktop::platform::update {

std::optional<std::filesystem::path> trusted_certificates_override()
{
    return std::nullopt;
}

void on_install_step(std::string_view) { }

} // namespace quorvane_desktop::platform::update
