#pragma once

#include "account/account.h"
#include "platform/base/result.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvane_desktop::account {

// The five account commands. Each blocks its thread on the credential store and the website, so callers run them
// on the runtime's blocking pool. The status answers are the status JSON.
Result<std::string> qv_account_status(Account& account);
Result<std::string> qv_account_sign_in(Account& account, const Opener& opener);
Result<std::string> qv_account_cancel(Account& account);
Result<std::string> qv_account_sign_out(Account& account);
Result<void> qv_account_open_device(Account& account, const Opener& opener);

// What one answer to a token poll means: poll again (at this interval), store this token, or end the sign-in
// signed out with this reason and message.
struct PollDecision {
    enum Kind { again, store, finish } kind = again;
    std::uint64_t interval = 0;
    std::string token;
    std::string reason;
    std::string message;
};
PollDecision decide_poll(long status, const nlohmann::json& body, std::uint64_t interval);

// Whether address names the site itself: the same scheme, host and port, and no user part.
bool is_address_of_site(std::string_view address, std::string_view site);

} // namespace quorvane_desktop::account
