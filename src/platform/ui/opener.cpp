/*
 * Opens addresses through GIO's default handler for their scheme, and the launch itself always
 * runs on the main thread. open_url posts the launch and blocks on a shared promise for its
 * result. open_url_in_background posts the launch and returns at once.
 */
#include "platform/ui/opener.h"

#include "platform/base/gobject.h"
#include "platform/threads/main_thread.h"

#include <future>
#include <gio/gio.h>
#include <memory>

namespace quorvane_desktop::platform {

Result<void> open_url(const std::string& address)
{
    // Shared, so the posted task's copy keeps the promise alive however the two sides finish.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    post_to_main([address, done] {
        GUniqueOut<GError> error;
        if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, error.out())) {
            done->set_value({});
            return;
        }
        done->set_value(failure(error && error->message ? error->message : "the address could not be opened"));
    });
    // Waits until the posted task has set the promise, which is why the header asks callers to be
    // off the main thread.
    return answer.get();
}

void open_url_in_background(const std::string& address)
{
    // Queued even on the main thread, so that a navigation decision never waits for a launcher.
    post_to_main(
        [address] { g_app_info_launch_default_for_uri_async(address.c_str(), nullptr, nullptr, nullptr, nullptr); });
}

} // namespace quorvane_desktop::platform
