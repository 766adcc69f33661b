#pragma once

#include "integration/support/loop.h"
#include "platform/web/app.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvane_desktop::testkit {

// The shell as start-up builds it, inside the test process, on an app folder of the test's own
// (QUORVANE_DESKTOP_ROOT), with the main window's page loaded. GTK keeps an application registered for the life
// of the process, so each test runs in a process of its own (as ctest runs them).
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file below the site folder; "app/..." is the app folder, "shell.json" its settings.
    void write(const std::filesystem::path& relative, const std::string& text);
    // Starts the shell with these command-line arguments (the program name is added) and waits for the page.
    WebKitWebView* start(std::vector<std::string> args = {});
    // Runs body in the main window's page as an async function and parses its JSON result.
    nlohmann::json js(const std::string& body);
    nlohmann::json js(WebKitWebView* view, const std::string& body);

    TempDir site_dir { "qv-shell" };
    const std::filesystem::path& site = site_dir.path();
    // The application's clock; the steady one for none.
    platform::Clock* shell_clock = nullptr;
    std::unique_ptr<platform::App> app;
    WebKitWebView* view = nullptr;
};

} // namespace quorvane_desktop::testkit
