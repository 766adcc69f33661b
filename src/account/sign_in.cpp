#include "account/sign_in.h"

#include "account/website.h"
#include "platform/threads/main_thread.h"
#include "platform/web/app.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

namespace quorvane_desktop::account {

namespace {

constexpr std::string_view off_text = "off: this build has no sign-in";
constexpr std::string_view expired_text = "The code ran out before it was approved. Ask for a new one.";

// Bounds that keep clock arithmetic from overflowing on absurd answers of the website. Ten years of a code's
// lifetime and one day between polls are far beyond anything a sign-in needs.
constexpr std::uint64_t longest_lifetime = 10ull * 365 * 24 * 3600;
constexpr std::uint64_t longest_interval = 24ull * 3600;

std::uint64_t unix_now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : std::uint64_t(seconds);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

AccountStatus status_of_state(std::string state)
{
    AccountStatus status;
    status.state = std::move(state);
    return status;
}

// Pushes status only while generation is the latest sign-in, cancel or sign-out, so that nothing older undoes a
// later one. The check and the push are one step under the sign-in lock.
bool push_if_current(platform::App& app, Account& account, std::uint64_t generation, AccountStatus status)
{
    std::lock_guard lock(account.sign_in_mutex);
    if (account.app_gone || !is_current_sign_in(account, generation))
        return false;
    push_account_status(app, account, std::move(status));
    return true;
}

bool signed_out_if_current(
    platform::App& app, Account& account, std::uint64_t generation, std::string reason, std::string message)
{
    AccountStatus status = status_of_state("signed_out");
    status.reason = std::move(reason);
    status.message = std::move(message);
    return push_if_current(app, account, generation, std::move(status));
}

std::uint64_t take_generation(Account& account)
{
    std::lock_guard lock(account.sign_in_mutex);
    return next_sign_in_generation(account);
}

// Stores the approved token unless the sign-in was superseded meanwhile; then the token is dropped here. Gives the
// store's failure text when it refused.
enum class StoreOutcome { stored, superseded, refused };

StoreOutcome store_token_if_current(
    Account& account, std::uint64_t generation, std::string_view token, std::string& failure_text)
{
    std::lock_guard lock(account.sign_in_mutex);
    if (!is_current_sign_in(account, generation))
        return StoreOutcome::superseded;
    const auto entry = credential_entry(account);
    if (!entry) {
        failure_text = "no credential store";
        return StoreOutcome::refused;
    }
    auto stored = platform::SecretStore::shared().store(*entry, "Sign-in of " + account.client_name, token);
    if (!stored) {
        failure_text = "credential store: " + stored.error();
        return StoreOutcome::refused;
    }
    return StoreOutcome::stored;
}

void poll_for_token(platform::App& app, Account& account, PollerStart start)
{
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(start.expires_in, longest_lifetime));
    auto client = new_web_agent();
    std::uint64_t interval = start.interval;
    for (;;) {
        // A sleep never reaches far past the deadline, which the check after it would report anyway.
        const auto until_deadline = deadline - std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const auto pause = std::min<std::chrono::steady_clock::duration>(
            std::chrono::seconds(std::min(interval, longest_interval)), std::max(until_deadline, {}));
        std::this_thread::sleep_for(pause);

        if (!is_current_sign_in(account, start.generation))
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            signed_out_if_current(app, account, start.generation, "expired", std::string(expired_text));
            return;
        }
        auto response = client.send(
            json_post(account.site + "/api/v1/device/token", nlohmann::json { { "device_code", start.device_code } }),
            json_answer_limit);
        if (!response)
            continue;
        const auto body = read_json_answer(*response);
        if (!is_current_sign_in(account, start.generation))
            return;

        PollDecision decision = decide_poll(response->status, body, interval);
        if (decision.kind == PollDecision::again) {
            interval = decision.interval;
            continue;
        }
        if (decision.kind == PollDecision::finish) {
            signed_out_if_current(app, account, start.generation, decision.reason, decision.message);
            return;
        }
        const platform::SecretText token(std::move(decision.token));
        std::string failure_text;
        switch (store_token_if_current(account, start.generation, token.view(), failure_text)) {
        case StoreOutcome::superseded:
            // A cancel or sign-out came after the last check: the token is not kept, so it is ended on the
            // website too.
            (void)logout_on_website(account.site, token.view());
            return;
        case StoreOutcome::refused:
            (void)logout_on_website(account.site, token.view());
            signed_out_if_current(app, account, start.generation, "error",
                "This computer's credential store refused the sign-in (" + failure_text + ").");
            return;
        case StoreOutcome::stored:
            break;
        }
        auto user = fetch_account_user(account.site, token.view());
        AccountStatus status = status_of_state("signed_in");
        if (user)
            status.user = std::move(*user);
        push_if_current(app, account, start.generation, std::move(status));
        return;
    }
}

} // namespace

PollDecision decide_poll(long status, const nlohmann::json& body, std::uint64_t interval)
{
    PollDecision decision;
    decision.interval = interval;
    const auto finish = [&decision](std::string reason, std::string message) {
        decision.kind = PollDecision::finish;
        decision.reason = std::move(reason);
        decision.message = std::move(message);
        return std::move(decision);
    };
    if (status == 200) {
        const auto* data = member(body, "data");
        auto token = data ? text_member(*data, "access_token") : std::nullopt;
        if (!token)
            return finish("error", "The website's answer had no token.");
        decision.kind = PollDecision::store;
        decision.token = std::move(*token);
        return decision;
    }
    const std::string code = text_member(body, "code").value_or("");
    if (code == "authorization_pending")
        return decision;
    if (code == "slow_down") {
        const std::uint64_t asked = non_negative_integer_member(body, "interval").value_or(interval + 5);
        decision.interval = std::max(interval + 1, asked);
        return decision;
    }
    if (code == "access_denied")
        return finish("denied", "The sign-in was turned down on the website.");
    if (code == "expired_token")
        return finish("expired", std::string(expired_text));
    if (status == 429) {
        decision.interval = interval + 5;
        return decision;
    }
    return finish("error", text_member(body, "message").value_or("The sign-in did not work. Try again."));
}

void start_token_poller(platform::App& app, PollerStart start)
{
    // The thread shares the state, which it may need after the application is gone; the application itself it
    // reaches only through pushes, which end when it goes.
    std::shared_ptr<Account> account = app.try_state<Account>();
    if (!account)
        platform::App::state_missing(Account::type_name);
    ++account->running_pollers;
    try {
        std::thread([&app, account, start = std::move(start)]() mutable {
            poll_for_token(app, *account, std::move(start));
            --account->running_pollers;
        }).detach();
    } catch (const std::system_error&) {
        platform::fatal("failed to spawn thread");
    }
}

Result<std::string> qv_account_status(platform::App& app, Account& account)
{
    AccountStatus status = current_account_status(account);
    if (status.state == "unknown") {
        status = status_of_state(read_stored_token(account) ? "signed_in" : "signed_out");
        std::lock_guard lock(account.status_mutex);
        if (account.current_status.state == "unknown")
            account.current_status = status;
    }
    if (status.state == "signed_in" && !status.user) {
        const std::uint64_t generation = current_sign_in_generation(account);
        if (auto token = read_stored_token(account)) {
            if (auto user = fetch_account_user(account.site, token->view())) {
                status.user = std::move(*user);
                // A sign-out or cancel during the fetch wins; the page then hears what that one decided.
                if (!push_if_current(app, account, generation, status))
                    return account_status_json(current_account_status(account));
            }
        }
    }
    return account_status_json(status);
}

Result<std::string> qv_account_sign_in(platform::App& app, Account& account, const Opener& opener)
{
    if (!account.enabled)
        return failure(std::string(off_text));
    const std::uint64_t generation = take_generation(account);

    auto client = new_web_agent();
    auto response = client.send(json_post(account.site + "/api/v1/device/code",
                                    nlohmann::json { { "client_name", account.client_name }, { "platform", "linux" } }),
        json_answer_limit);
    if (!response)
        return failure("network: " + response.error());
    const auto body = read_json_answer(*response);
    const nlohmann::json* data = member(body, "data");
    const nlohmann::json none;
    const nlohmann::json& fields = data ? *data : none;
    auto device_code = text_member(fields, "device_code");

    if (response->status == 200 && device_code) {
        const std::uint64_t expires_in = non_negative_integer_member(fields, "expires_in").value_or(600);
        std::uint64_t interval = non_negative_integer_member(fields, "interval").value_or(5);
        if (interval == 0)
            interval = 1;
        AccountStatus status = status_of_state("waiting");
        status.code = text_member(fields, "user_code");
        status.verification_uri = text_member(fields, "verification_uri");
        status.expires_at = saturating_add(unix_now(), expires_in);
        // A cancel or sign-out, or another sign-in, that came while the code was being asked for wins: this
        // code is not shown and nobody polls for it.
        if (!push_if_current(app, account, generation, status))
            return account_status_json(current_account_status(account));
        const auto complete = text_member(fields, "verification_uri_complete");
        if (complete && complete->starts_with(account.site))
            (void)opener(*complete);
        start_token_poller(app, PollerStart { std::move(*device_code), generation, interval, expires_in });
        return account_status_json(status);
    }

    std::string message
        = text_member(body, "message").value_or("The website did not give a code. Try again in a minute.");
    signed_out_if_current(app, account, generation, response->status == 429 ? "throttled" : "error", message);
    return failure(std::move(message));
}

Result<std::string> qv_account_cancel(platform::App& app, Account& account)
{
    if (!account.enabled)
        return account_status_json(current_account_status(account));
    const std::uint64_t generation = take_generation(account);
    AccountStatus status = status_of_state(read_stored_token(account) ? "signed_in" : "signed_out");
    push_if_current(app, account, generation, status);
    return account_status_json(status);
}

Result<std::string> qv_account_sign_out(platform::App& app, Account& account)
{
    if (!account.enabled)
        return account_status_json(current_account_status(account));
    const std::uint64_t generation = take_generation(account);
    bool website_done = true;
    const auto token = read_stored_token(account);
    if (token)
        website_done = logout_on_website(account.site, token->view());
    delete_stored_token(account);
    AccountStatus status = status_of_state("signed_out");
    if (!website_done)
        status.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on "
            + website_host(account.site) + "/account/security, where you can remove it.";
    push_if_current(app, account, generation, status);
    return account_status_json(status);
}

Result<void> qv_account_open_device(Account& account, const Opener& opener)
{
    if (!account.enabled)
        return failure(std::string(off_text));
    const AccountStatus status = current_account_status(account);
    if (status.state != "waiting" || !status.code)
        return failure("no code is waiting");
    std::string code;
    for (char c : *status.code) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            code.push_back(c);
    }
    return opener(account.site + "/device?code=" + code);
}

} // namespace quorvane_desktop::account
