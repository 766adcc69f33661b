// Pictures of windows straight from the X server, in this file alone so that Xlib's macros stay out of the rest.

#include "e2e/support/shell_process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <thread>

namespace quorvane_desktop::e2e {

namespace {

// A window that goes between two requests is an answer here ("not on screen"), not a reason to end the test.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// The window's pixels as the X server has them; none when it is not viewable.
std::optional<std::vector<char>> window_picture(const std::string& id)
{
    static const auto previous_handler = XSetErrorHandler(ignore_x_error);
    (void)previous_handler;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    std::optional<std::vector<char>> picture;
    const auto window = static_cast<Window>(std::stoul(id, nullptr, 0));
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        if (XImage* image = XGetImage(
                display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap)) {
            picture.emplace(image->data, image->data + std::ptrdiff_t(image->bytes_per_line) * image->height);
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return picture;
}

} // namespace

bool wait_until_still(const std::string& id, std::chrono::milliseconds timeout, std::chrono::milliseconds quiet)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto before = window_picture(id);
    while (before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(quiet);
        auto now = window_picture(id);
        if (now && *now == *before)
            return true;
        before = std::move(now);
    }
    return false;
}

bool act_and_wait_drawn(const std::string& id, const std::function<void()>& act, std::chrono::milliseconds timeout)
{
    const auto before = window_picture(id);
    act();
    if (!before)
        return false;
    // A window whose client is starved holds still too; only a new picture tells that the client has taken the
    // act in.
    const bool drawn = wait_until(
        [&] {
            const auto now = window_picture(id);
            return !now || *now != *before;
        },
        timeout);
    return drawn && (!window_picture(id) || wait_until_still(id, timeout));
}

} // namespace quorvane_desktop::e2e
