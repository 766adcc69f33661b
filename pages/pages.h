#pragma once

#include <string_view>

namespace quorvane_desktop::pages {

// The page bridge script injected into the main frame of every page window.
std::string_view bridge_js();
// The built-in sign-in page served at "/.shell/account.html".
std::string_view account_html();

} // namespace quorvane_desktop::pages
