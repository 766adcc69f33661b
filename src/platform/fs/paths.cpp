/*
 * Derives the application's folders. The per-user folders come from GLib's XDG folders joined with
 * the configured identifier, and the resource folder comes from where the running executable lies.
 */
#include "platform/fs/paths.h"

#include "config/app_config.h"

#include <glib.h>
#include <system_error>

namespace quorvane_desktop::platform::paths {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> app_folder(const char* base)
{
    // A null or empty base gives none rather than a path relative to the current folder.
    if (!base || !*base)
        return std::nullopt;
    return fs::path(base) / std::string(config::identifier);
}

} // namespace

std::optional<fs::path> executable_dir()
{
    std::error_code error;
    // /proc/self/exe is a link to the running executable's path.
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> resource_dir()
{
    const std::string product(config::product_name);
    auto exe_dir = executable_dir();
    if (exe_dir) {
        // Example: an executable at /opt/q/bin/app gives /opt/q/bin/../lib/<product>, which is
        // normalized to /opt/q/lib/<product>.
        auto installed = *exe_dir / ".." / "lib" / product;
        std::error_code error;
        if (fs::is_directory(installed, error))
            return installed.lexically_normal();
#if QV_DEVELOPMENT_BUILD
        return exe_dir;
#endif
    }
    // This line is also reached when the executable's folder cannot be read, so this function
    // never gives none.
    return fs::path("/usr/lib") / product;
}

std::optional<fs::path> user_data_dir()
{
    return app_folder(g_get_user_data_dir());
}

std::optional<fs::path> user_config_dir()
{
    return app_folder(g_get_user_config_dir());
}

std::optional<fs::path> user_cache_dir()
{
    return app_folder(g_get_user_cache_dir());
}

std::optional<fs::path> web_extensions_dir()
{
    auto resources = resource_dir();
    if (!resources)
        return std::nullopt;
    return *resources / "web-extensions";
}

} // namespace quorvane_desktop::platform::paths
