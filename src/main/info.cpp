#include "main/info.h"

#include "config/app_config.h"

namespace quorvane_desktop {

nlohmann::json qv_info(std::string_view window_label, const ShellConfig& cfg)
{
    // nlohmann::json keeps object members in a std::map, so the keys come out in ascending byte order.
    return nlohmann::json {
        { "app", cfg.app },
        { "name", cfg.name },
        { "platform", "linux" },
        { "shell", std::string(config::version) },
        { "suite", cfg.suite },
        { "version", cfg.version },
        { "windowId", std::string(window_label) },
    };
}

} // namespace quorvane_desktop
