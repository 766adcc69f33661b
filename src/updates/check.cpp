/*
 * Runs one update check end to end, guarded by the busy flag of the shared Updates state.
 * check_and_install answers "off" without a feed and "busy" while another check holds the flag.
 * Otherwise run_check builds an Updater from the feed's endpoint and key and the running tree's
 * seams, asks the feed, asks the person on the main thread, then downloads and installs. After a
 * successful install, run_check registers a restart with the running tree and posts a quit.
 * Exceptions become failure answers. Every way out clears busy again except the restart.
 * auto_update_check runs the same path after a delay, without the "no update" message.
 */
#include "updates/check.h"

#include "config/app_config.h"
#include "platform/threads/main_thread.h"
#include "platform/threads/stop.h"
#include "platform/ui/dialogs.h"
#include "platform/updater/install.h"
#include "platform/updater/updater.h"
#include "platform/web/app.h"
#include "updates/feed_address.h"
#include "updates/updates.h"

namespace quorvane_desktop::updates {

namespace {

namespace dialogs = platform::dialogs;

constexpr auto delay_before_automatic_check = std::chrono::seconds(30);

void show_no_update()
{
    dialogs::Message message;
    message.title = "No update";
    message.text = no_update_text(config::product_name, config::version);
    // Posted to the main thread without waiting, so a check ends before the person closes the
    // message.
    platform::post_to_main([message = std::move(message)] { dialogs::show_message(message, nullptr); });
}

// The person's answer; false when they declined, closed the question, or the application went first.
bool ask_to_install(const std::string& offered)
{
    dialogs::Message message;
    message.title = "Update available";
    message.text = update_available_text(config::product_name, offered, config::version);
    message.accept_label = "Install now";
    message.decline_label = "Not now";
    // Blocks this thread until the dialog's callback reports the answer from the main thread.
    return dialogs::wait_for_main<bool>(
        [message = std::move(message)](std::function<void(bool)> answer) { dialogs::show_message(message, answer); });
}

CheckOutcome run_check(platform::App& app, Updates& updates, bool interactive)
{
    // run_check is reached only after check_and_install saw a feed, so feed() holds one here.
    const UpdateConfig& feed = *updates.feed();
    if (!is_valid_feed_address(feed.endpoint))
        return { failure("bad feed address") };
    auto& running = app.state<platform::updater::RunningTree>();
    auto updater = platform::updater::Updater::create(feed.endpoint, feed.pubkey, config::version, running.seams());
    if (!updater)
        return { failure(updater.error()) };

    auto offered = updater->check();
    if (!offered)
        return { failure("network: " + offered.error()) };
    // The check succeeded but offered nothing newer; only an interactive check tells the person.
    if (!*offered) {
        if (interactive)
            show_no_update();
        return { std::string("current") };
    }
    // A stop requested on this thread counts as declined, and the question is never shown.
    if (platform::this_thread_stop_token().stop_requested() || !ask_to_install((*offered)->version))
        return { std::string("declined") };
    if (auto installed = updater->download_and_install(**offered); !installed)
        return { failure("install: " + installed.error()) };

    // The restart is registered before the quit is posted, so it is known by the time the
    // application closes.
    running.request_restart(updater->installed_executable());
    app.post([](platform::App& app) { app.quit(); });
    return { std::string(), true };
}

} // namespace

std::string no_update_text(std::string_view product, std::string_view version)
{
    return std::string(product) + " " + std::string(version) + " is the newest version.";
}

std::string update_available_text(std::string_view product, std::string_view offered, std::string_view current)
{
    return std::string(product) + " " + std::string(offered) + " is available (you have " + std::string(current)
        + ").\n\nInstall it now? " + std::string(product) + " closes and opens again; save your work first.";
}

Result<std::string> finish_update_check(Updates& updates, Result<std::string> outcome)
{
    updates.end_check();
    return outcome;
}

CheckOutcome check_and_install(platform::App& app, bool interactive)
{
    auto& updates = app.state<Updates>();
    if (!updates.feed())
        return { std::string("off") };
    if (!updates.begin_check())
        return { std::string("busy") };
    CheckOutcome outcome;
    // Any exception from run_check becomes a failure answer, so it still reaches
    // finish_update_check and clears busy.
    try {
        outcome = run_check(app, updates, interactive);
    } catch (const std::exception& error) {
        outcome = { failure(std::string(error.what())) };
    }
    // A restarting outcome keeps busy set, so no second check can start while the application
    // closes.
    if (outcome.restarting)
        return outcome;
    outcome.answer = finish_update_check(updates, std::move(outcome.answer));
    return outcome;
}

void auto_update_check(platform::App& app)
{
    auto& clock = app.state<Updates>().clock();
    // sleep_until returns false when the stop token fires first, and then no check runs.
    if (!clock.sleep_until(clock.now() + delay_before_automatic_check, platform::this_thread_stop_token()))
        return;
    (void)check_and_install(app, false);
}

} // namespace quorvane_desktop::updates
