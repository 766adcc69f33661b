/*
 * Builds the shell in-process on a temporary site owned by the test. SetUp creates site/app and
 * points QUORVANE_DESKTOP_ROOT at it, and write places files below the site. start builds the App
 * with the fixture's clock, runs setup_shell and waits for the main window's page. js evaluates
 * code in a view and parses the answer as JSON.
 */
#include "integration/support/shell_fixture.h"

#include "main/run_shell.h"
#include "main/setup.h"
#include "platform/ui/webview_window.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace quorvane_desktop::testkit {

namespace fs = std::filesystem;

void ShellFixture::SetUp()
{
    fs::create_directories(site / "app");
    // Set before start(), so the shell started later reads this test's app folder; the final 1
    // overwrites a value left from elsewhere.
    setenv("QUORVANE_DESKTOP_ROOT", (site / "app").c_str(), 1);
}

void ShellFixture::TearDown()
{
    app.reset();
}

void ShellFixture::write(const fs::path& relative, const std::string& text)
{
    fs::create_directories((site / relative).parent_path());
    std::ofstream(site / relative) << text;
}

WebKitWebView* ShellFixture::start(std::vector<std::string> args)
{
    // The program name goes first, where argv[0] would be.
    args.insert(args.begin(), "velbrook");
    auto options = shell_app_options();
    options.clock = shell_clock;
    app = std::make_unique<platform::App>(std::move(options));
    auto started = app->start_embedded(std::move(args));
    EXPECT_TRUE(started) << started.error();
    auto setup = setup_shell(*app);
    EXPECT_TRUE(setup) << setup.error();
    auto main = main_window(*app);
    EXPECT_TRUE(main);
    // Without a main window, view stays as it was and no load is awaited.
    if (!main)
        return nullptr;
    view = main->web_view();
    EXPECT_TRUE(wait_for_load(view));
    return view;
}

nlohmann::json ShellFixture::js(const std::string& body)
{
    return js(view, body);
}

nlohmann::json ShellFixture::js(WebKitWebView* target, const std::string& body)
{
    auto text = call_js(target, body);
    EXPECT_TRUE(text) << "no answer to: " << body;
    // A missing answer parses as null, and bad text gives a discarded value instead of throwing,
    // so the test records a failure and goes on.
    auto value = nlohmann::json::parse(text.value_or("null"), nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << *text;
    return value;
}

} // namespace quorvane_desktop::testkit
