/*
 * Hands out the window icon's RGBA bytes, declared extern here, as one read-only span without
 * copying them.
 */
#include "config/app_config.h"

extern const unsigned char qv_window_icon_rgba[];
extern const std::size_t qv_window_icon_rgba_size;

namespace quorvane_desktop::config {

std::span<const unsigned char> window_icon_rgba()
{
    return { qv_window_icon_rgba, qv_window_icon_rgba_size };
}

} // namespace quorvane_desktop::config
