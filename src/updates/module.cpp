#include "updates/module.h"

#include "platform/fs/paths.h"
#include "platform/web/app.h"
#include "updates/updates.h"

namespace quorvane_desktop::updates {

namespace {

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

std::optional<Feed> feed_from(const ShellConfig& config)
{
    if (!config.updates || !config.updates->endpoint.starts_with("https://") || is_blank(config.updates->pubkey))
        return std::nullopt;
    return Feed { config.updates->endpoint, config.updates->pubkey, config.updates->automatic };
}

void install(platform::App& app, const SetupInputs& inputs)
{
    auto updates = std::make_shared<Updates>();
    updates->feed = feed_from(inputs.config);
    if (auto data_dir = platform::paths::user_data_dir())
        updates->prefs_path = *data_dir / "updates.json";
    app.manage(updates);
}

} // namespace quorvane_desktop::updates
