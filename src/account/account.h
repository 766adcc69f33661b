#pragma once

#include "platform/base/secret_text.h"
#include "platform/secret/secret_store.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {
class App;
}

namespace quorvane_desktop::account {

// What every page window is told about this computer's sign-in. A plain value, copied freely.
struct AccountStatus {
    // "unknown", "off", "signed_out", "waiting" or "signed_in".
    std::string state;
    // {"email": …, "name": …} once the website has described the person.
    std::optional<nlohmann::json> user;
    std::optional<std::string> code;
    std::optional<std::string> verification_uri;
    std::optional<std::uint64_t> expires_at;
    // Why the state became "signed_out": "throttled", "error", "expired", "denied" or "revoked".
    std::optional<std::string> reason;
    std::optional<std::string> message;

    bool operator==(const AccountStatus&) const = default;
};

// Sign-in state of this computer on the service's website. The token itself lives only in the credential store.
struct Account {
    static constexpr std::string_view type_name = "quorvane_desktop::account::Account";

    // The website's root, "https://" and its host, without a trailing slash; every account URL is site + path.
    std::string site;
    // The credential store's service name.
    std::string service;
    // The device label sent when a sign-in starts.
    std::string client_name;

    std::mutex status_mutex;
    AccountStatus current_status;

    // Grows with every sign-in, cancel and sign-out; a token poller stops once its value is no longer current.
    std::mutex generation_mutex;
    std::uint64_t generation = 0;

    // Orders the steps that must not interleave: a cancel or sign-out taking its generation, and the token
    // poller's (or the status command's) last check of the generation together with what it does on passing it.
    // Without it, a cancel that lands just after such a check would be undone by the token being stored and
    // "signed_in" being pushed. It is held around one store call at most, never around a website request.
    std::mutex sign_in_mutex;
    // Set, under the sign-in lock, when the application goes: a token poller that is still running must not reach it
    // any more.
    bool app_gone = false;

    bool enabled = true;

    // Token pollers whose thread has not ended yet.
    std::atomic<unsigned> running_pollers { 0 };
};

AccountStatus current_account_status(Account& account);
// Stores status as the current one, then tells every open page window.
void push_account_status(platform::App& app, Account& account, AccountStatus status);
void set_signed_out(platform::App& app, Account& account, std::string reason, std::string message);
std::uint64_t next_sign_in_generation(Account& account);
bool is_current_sign_in(Account& account, std::uint64_t generation);
std::uint64_t current_sign_in_generation(Account& account);

// The status as compact JSON with all seven keys in their fixed order; absent values are null.
std::string account_status_json(const AccountStatus& status);
// The script that hands the status to a page's callback; a page without the callback ignores it.
std::string account_status_script(const AccountStatus& status);

// The host part of a site address: what follows the scheme, up to the first "/".
std::string website_host(std::string_view site);

// The credential store's item for this computer's token; none when the store cannot name one.
std::optional<platform::SecretEntry> credential_entry(const Account& account);
// The stored token when there is one that carries the token prefix; every failure of the store counts as none.
std::optional<platform::SecretText> read_stored_token(const Account& account);
// Removes the token; every failure, no item included, is ignored.
void delete_stored_token(const Account& account);
// Whether a stored text counts as a token.
bool has_token_prefix(std::string_view text);

// Where the host text of the device label comes from; each source is none when it is unset or not UTF-8.
struct HostSources {
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::optional<std::string> etc_hostname;
};
HostSources host_sources_of_this_computer();
// The label: name alone, or name + " (" + cleaned host + ")".
std::string device_label(std::string_view name, const HostSources& sources);

} // namespace quorvane_desktop::account
