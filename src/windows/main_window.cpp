#include "windows/main_window.h"

#include "core/page_window.h"
#include "core/shell_config.h"
#include "platform/threads/main_timer.h"
#include "platform/threads/runtime.h"
#include "platform/ui/window_state.h"
#include "platform/web/app.h"
#include "protocol/site.h"
#include "windows/page_policies.h"

#include <chrono>

namespace quorvane_desktop::windows {

namespace {

constexpr platform::Size main_window_inner_size { 1440, 900 };

} // namespace

Result<std::shared_ptr<platform::WebviewWindow>> open_main_window(
    platform::App& app, const std::string& title, bool maximized, const ShellFlags& flags)
{
    auto builder = build_page_window("main", protocol::start_url("index.html"), title, flags);
    builder.inner_size(main_window_inner_size).maximized(maximized);
    return open_page_window(app, builder, title);
}

std::optional<bool> fullscreen_change(std::optional<bool> current, bool on)
{
    if (current)
        return *current == on ? std::nullopt : std::optional<bool>(on);
    return on ? std::optional<bool>(true) : std::nullopt;
}

void attach_main_window_events(platform::App& app, platform::WebviewWindow& main, std::chrono::milliseconds rest)
{
    // One timer that every move or resize pushes back: a drag ends in one save once the window rests, and the
    // main thread never waits for the disk, which the blocking pool takes.
    auto timer = std::make_shared<platform::MainLoopTimer>(app.clock());
    main.on_moved_or_resized([&app, timer, rest] {
        timer->restart(rest, [&app] { app.runtime().spawn_blocking([&app] { (void)app.window_state().save(); }); });
    });
}

} // namespace quorvane_desktop::windows
