#pragma once

#include "account/account.h"
#include "platform/base/result.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvane_desktop::platform {
class App;
}

namespace quorvane_desktop::account {

// Opens an address in the person's default browser.
using Opener = std::function<Result<void>(const std::string& address)>;

// The five account commands. Each blocks its thread on the credential store and the website, so callers run them
// on the runtime's blocking pool. The status answers are the status JSON.
Result<std::string> qv_account_status(platform::App& app, Account& account);
Result<std::string> qv_account_sign_in(platform::App& app, Account& account, const Opener& opener);
Result<std::string> qv_account_cancel(platform::App& app, Account& account);
Result<std::string> qv_account_sign_out(platform::App& app, Account& account);
Result<void> qv_account_open_device(Account& account, const Opener& opener);

// What a token poller holds for its life.
struct PollerStart {
    std::string device_code;
    std::uint64_t generation = 0;
    std::uint64_t interval = 5;
    std::uint64_t expires_in = 600;
};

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

// Polls the website for the token on a thread of its own until the sign-in is approved, turned down, runs out or
// is superseded. The thread is never joined; Account counts the running ones.
void start_token_poller(platform::App& app, PollerStart start);

} // namespace quorvane_desktop::account
