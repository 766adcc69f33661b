/*
 * Drives the page policy functions with tables of cases. They decide which addresses count as
 * in-app and which outside ones may go to the system, and whether a popup shows enough of itself
 * on some monitor. They also decide where a popup on no monitor is pulled to, and when the page's
 * full-screen wish changes the window. Each row is wrapped in SCOPED_TRACE so a failing row names
 * itself.
 */
#include "windows/main_window.h"
#include "windows/page_policies.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvane_desktop::windows {
namespace {

using platform::Monitor;
using platform::Position;
using platform::Size;

// One address and its expected answers; to_system is only checked where in_app is false, as the
// loop below shows.
struct UrlCase {
    const char* url;
    bool in_app;
    bool to_system;
};

TEST(PagePolicies, TellsInAppAddressesFromOutsideOnes)
{
    const std::string long_path(100000, 'a');
    const std::vector<UrlCase> cases {
        { "https://quorvane.localhost:8443/app/index.html", true, true },
        { "http://quorvane.localhost/", true, true },
        { "http://quorvane.localhost", true, true },
        { "HTTPS://quorvane.localhost/x?y#z", true, true },
        { "quorvane://localhost/index.html", true, false },
        { "blob:quorvane://localhost/5b3c-11", true, false },
        { "data:text/html,<p>hi</p>", true, false },
        { "about:blank", true, false },
        { "https://localhost/", false, true },
        { "http://localhost:8080/", false, true },
        { "https://app.quorvane.localhost/", false, true },
        { "https://quorvane.localhost.example.com/", false, true },
        { "https://quorvane.localhostx/", false, true },
        { "https://127.0.0.1/", false, true },
        { "https://example.com/", false, true },
        { "mailto:someone@example.com", false, true },
        { "tel:+100", false, true },
        { "file:///etc/passwd", false, false },
        { "ftp://example.com/x", false, false },
        { "ssh://example.com", false, false },
        { "https:", false, true },
        { "https:///path", false, true },
        { "not a url", false, false },
        { "", false, false },
        { "://quorvane.localhost", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_in_app_url(c.url), c.in_app);
        if (!c.in_app) {
            EXPECT_EQ(may_hand_to_system(c.url), c.to_system);
        }
    }
    EXPECT_TRUE(is_in_app_url("https://quorvane.localhost/" + long_path));
    EXPECT_FALSE(is_in_app_url("https://example.com/" + long_path));
    // The string built with an explicit length keeps the NUL and the bytes after it, so a check
    // that stopped at the NUL would see the in-app host and answer true.
    EXPECT_FALSE(is_in_app_url(std::string("https://quorvane.localhost\0.evil", 33)));
}

// A 1920 by 1080 monitor at the origin.
const Monitor left { 0, 0, 1920, 1080 };
// A second one to its right, taller, with its top above the first.
const Monitor right { 1920, -200, 2560, 1440 };

TEST(PagePolicies, KeepsPopupsThatShowEnoughOfThemselves)
{
    struct Case {
        Position position;
        Size size;
        bool overlaps;
    };
    const std::vector<Monitor> one { left };
    // The rows pin the rule to at least 64 columns and 32 rows on one monitor. At x = 1920 - 64 =
    // 1856 an 800-wide popup shows 1920 - 1856 = 64 columns and counts; at 1857 it shows only 63
    // and does not. A popup 63 wide never counts. Values at the int limits must not wrap into an
    // overlap.
    const std::vector<Case> cases {
        { { 100, 100 }, { 800, 600 }, true },
        { { 1920 - 64, 500 }, { 800, 600 }, true },
        { { 1920 - 63, 500 }, { 800, 600 }, false },
        { { -800 + 64, 500 }, { 800, 600 }, true },
        { { -800 + 63, 500 }, { 800, 600 }, false },
        { { 500, 1080 - 32 }, { 800, 600 }, true },
        { { 500, 1080 - 31 }, { 800, 600 }, false },
        { { 500, -600 + 31 }, { 800, 600 }, false },
        { { 1920 - 63, 1080 - 31 }, { 800, 600 }, false },
        { { 100, 100 }, { 63, 600 }, false },
        { { 100, 100 }, { 64, 32 }, true },
        { { 2147483647, 2147483647 }, { 2147483647, 2147483647 }, false },
        { { -2147483647 - 1, 0 }, { 800, 600 }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::Message() << c.position.x << "," << c.position.y << " " << c.size.width << "x" << c.size.height);
        EXPECT_EQ(overlaps_a_monitor(c.position, c.size, one), c.overlaps);
    }
    // With no monitors nothing overlaps.
    EXPECT_FALSE(overlaps_a_monitor({ 100, 100 }, { 800, 600 }, {}));
}

TEST(PagePolicies, PullsPopupsOnNoMonitorToTheCentreOfTheTarget)
{
    struct Case {
        const char* name;
        Position position;
        Size size;
        std::vector<Monitor> monitors;
        std::optional<Monitor> target;
        std::optional<Placement> expected;
    };
    // Centring on the target gives (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240 on the left
    // monitor. On the right one the offsets are (2560 - 800) / 2 = 880 and (1440 - 600) / 2 = 420
    // from its corner at 1920, -200. An odd size truncates, (1920 - 801) / 2 = 559, and a size
    // larger than the target shrinks to it at its corner. A popup that already overlaps any
    // monitor, or a case with no target, gives no placement.
    const std::vector<Case> cases {
        { "far off, one monitor", { 9000, 9000 }, { 800, 600 }, { left }, left,
            Placement { { 560, 240 }, { 800, 600 } } },
        { "larger than the monitor", { -5000, 0 }, { 4000, 3000 }, { left }, left,
            Placement { { 0, 0 }, { 1920, 1080 } } },
        { "odd sizes truncate", { 9000, 9000 }, { 801, 601 }, { left }, left,
            Placement { { 559, 239 }, { 801, 601 } } },
        { "on the second monitor stays", { 2500, 0 }, { 800, 600 }, { left, right }, left, std::nullopt },
        { "off both, target is the second", { 9000, -9000 }, { 800, 600 }, { left, right }, right,
            Placement { { 1920 + 880, -200 + 420 }, { 800, 600 } } },
        { "in the gap above the first, below the second's top", { 100, -150 }, { 800, 100 }, { left, right }, right,
            Placement { { 1920 + 880, -200 + 670 }, { 800, 100 } } },
        { "on screen stays", { 100, 100 }, { 800, 600 }, { left, right }, left, std::nullopt },
        { "no monitor at all stays", { 9000, 9000 }, { 800, 600 }, {}, std::nullopt, std::nullopt },
        { "absurd size and place", { 2147483647, -2147483647 - 1 }, { 2147483647, 2147483647 }, { left }, left,
            Placement { { 0, 0 }, { 1920, 1080 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No value means the popup is left where it is, so the loop checks nothing further for
        // that row.
        auto placement = pull_onto_monitor(c.position, c.size, c.monitors, c.target);
        ASSERT_EQ(placement.has_value(), c.expected.has_value());
        if (!placement)
            continue;
        EXPECT_EQ(placement->position.x, c.expected->position.x);
        EXPECT_EQ(placement->position.y, c.expected->position.y);
        EXPECT_EQ(placement->size.width, c.expected->size.width);
        EXPECT_EQ(placement->size.height, c.expected->size.height);
    }
}

TEST(PagePolicies, FullScreenFollowsThePageOnlyWhereItDiffers)
{
    struct Case {
        std::optional<bool> current;
        bool on;
        std::optional<bool> change;
    };
    // A change comes only when the page's wish differs from the known state. With the state
    // unknown, a request for full screen is carried out and a request to leave it is not.
    const std::vector<Case> cases {
        { true, true, std::nullopt },
        { false, false, std::nullopt },
        { false, true, true },
        { true, false, false },
        { std::nullopt, true, true },
        { std::nullopt, false, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::Message() << (c.current ? (*c.current ? "full" : "normal") : "unknown") << " on=" << c.on);
        EXPECT_EQ(fullscreen_change(c.current, c.on), c.change);
    }
}

} // namespace
} // namespace quorvane_desktop::windows
