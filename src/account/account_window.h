#pragma once

#include "account/account.h"
#include "platform/base/result.h"

namespace quorvane_desktop::platform {
class App;
}

namespace quorvane_desktop::account {

inline constexpr std::string_view account_window_label = "account";

// Opens the one sign-in window, or brings the open one forward. Main thread.
Result<void> qv_account_window(platform::App& app, Account& account);

} // namespace quorvane_desktop::account
