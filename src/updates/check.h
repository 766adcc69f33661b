#pragma once

#include "platform/base/result.h"

#include <string>

namespace quorvane_desktop {
namespace platform {
class App;
}

namespace updates {

class Updates;

// How a check ended: the word ("off", "busy", "current", "declined") or the error text; or an installed update whose
// restart is under way, which answers nobody.
struct CheckOutcome {
    Result<std::string> answer = std::string();
    bool restarting = false;
};

// The whole check, on a thread that may wait (the blocking pool): the feed, the question, the download and the
// installation. Every way out after busy was set clears it again, except the restart.
CheckOutcome check_and_install(platform::App& app, bool interactive);

// Clears busy and gives the outcome back unchanged.
Result<std::string> finish_update_check(Updates& updates, Result<std::string> outcome);

// Waits 30 seconds on the clock of Updates (less when the stop token of the calling thread is stopped first, and then
// checks nothing), then checks without telling the person that the version is current; the outcome is dropped.
void auto_update_check(platform::App& app);

// The texts of the two dialogs.
std::string no_update_text(std::string_view product, std::string_view version);
std::string update_available_text(std::string_view product, std::string_view offered, std::string_view current);

} // namespace updates
} // namespace quorvane_desktop
