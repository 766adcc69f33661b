#pragma once

#include "platform/base/result.h"
#include "platform/base/secret_text.h"
#include "platform/secret/secret_store.h"
#include "platform/threads/clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::account {

// Opens an address in the person's default browser.
using Opener = std::function<Result<void>(const std::string& address)>;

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

// Where the account points and what it calls this computer.
struct AccountSettings {
    // The website's root, "https://" and its host, without a trailing slash; every account URL is site + path.
    std::string site;
    // The credential store's service name.
    std::string service;
    // The device label sent when a sign-in starts.
    std::string client_name;
    bool enabled = true;
};

// What a token poller holds for its life.
struct PollerStart {
    std::string device_code;
    std::uint64_t generation = 0;
    std::uint64_t interval = 5;
    std::uint64_t expires_in = 600;
};

// Sign-in state of this computer on the service's website. The token itself lives only in the credential store.
// The state owns its lock and its token pollers: a poller is woken at once by a cancel, a sign-out, a newer sign-in
// or shut_down(), which also joins them. No lock is held across a store call or a website request.
class Account {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::account::Account";

    // Receives every status the state changes to, in order, while the state's lock is held: it must only queue
    // (the page windows are told on the main thread).
    using StatusSink = std::function<void(const AccountStatus&)>;

    explicit Account(AccountSettings settings, platform::Clock& clock = platform::Clock::steady());
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    AccountSettings settings() const;
    // Points the state elsewhere; before any command runs (the tests point it at a stand-in website).
    void configure(AccountSettings settings);
    void set_status_sink(StatusSink sink);

    AccountStatus status() const;
    // Replaces the status without telling anyone: the first status, or a test's starting point.
    void reset_status(AccountStatus status);

    // Wakes every poller, cuts its website request short and waits for its thread; no poller starts and nothing is
    // pushed after it. Idempotent.
    void shut_down();
    // Pollers whose thread has not ended yet.
    std::size_t running_pollers() const;

    // The latest sign-in, cancel or sign-out: what a step that began at it compares with before it acts.
    std::uint64_t generation() const;
    // Takes status and tells it only while generation is the latest sign-in, cancel or sign-out, so that nothing
    // older undoes a later one.
    bool push_if_current(std::uint64_t generation, AccountStatus status);

private:
    friend Result<std::string> qv_account_status(Account&);
    friend Result<std::string> qv_account_sign_in(Account&, const Opener&);
    friend Result<std::string> qv_account_cancel(Account&);
    friend Result<std::string> qv_account_sign_out(Account&);

    struct Poller;
    template <class T> T locked_copy(const T& member) const;
    enum class StoreOutcome { stored, superseded, refused };

    // Takes the next generation, which supersedes every sign-in before it, and wakes their pollers.
    std::uint64_t supersede();
    // Once no approved token is on its way into the store: a cancel or sign-out then finds the token such a
    // store left, or none, and never one that lands after it looked.
    void wait_for_store();
    // Sets the status when it is still the unknown one.
    void settle_unknown(AccountStatus status);
    StoreOutcome store_token_if_current(std::uint64_t generation, std::string_view token, std::string& failure_text);
    void start_poller(PollerStart start);
    void poll_for_token(const PollerStart& start, std::stop_token stop);

    platform::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_store_done;
    AccountSettings m_settings;
    AccountStatus m_status;
    StatusSink m_sink;
    // Grows with every sign-in, cancel and sign-out.
    std::uint64_t m_generation = 0;
    // An approved token of the current generation is on its way into the store.
    bool m_storing = false;
    bool m_shut_down = false;
    std::stop_source m_shut_down_source;
    std::vector<std::unique_ptr<Poller>> m_pollers;
};

AccountStatus current_account_status(const Account& account);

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
