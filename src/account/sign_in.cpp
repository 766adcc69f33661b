/*
 * Runs the device sign-in: it asks the website for a code, shows it to the page, and polls from a
 * background thread until the code is approved, refused or runs out, then keeps the token in the
 * credential store. All of Account's state is guarded by one mutex. A generation counter ties each
 * status to the command that started it: supersede() raises it and stops older pollers, and any
 * push or store carrying an older generation is dropped. Cancel and sign-out wait for a store that
 * is running before they read the store. shut_down stops the pollers and joins them; the
 * destructor calls it.
 */
#include "account/sign_in.h"

#include "account/website.h"
#include "platform/threads/main_thread.h"
#include "platform/threads/stop.h"

#include <algorithm>
#include <chrono>
#include <glib.h>
#include <limits>
#include <system_error>
#include <thread>

namespace quorvane_desktop::account {

namespace {

// Returned as the failure of sign-in and of opening the device page when the settings turn sign-in
// off.
constexpr std::string_view off_text = "off: this build has no sign-in";
// Shared by the poller's own deadline and the website's "expired_token" answer, so both read the
// same to the person.
constexpr std::string_view expired_text = "The code ran out before it was approved. Ask for a new one.";

// Bounds that keep clock arithmetic from overflowing on absurd answers of the website. Ten years of a code's
// lifetime and one day between polls are far beyond anything a sign-in needs.
constexpr std::uint64_t longest_lifetime = 10ull * 365 * 24 * 3600;
constexpr std::uint64_t longest_interval = 24ull * 3600;

// Seconds since the Unix epoch, clamped to 0 for a clock set before it; used only for the
// expires_at the page is shown, while the poll deadline runs on m_clock.
std::uint64_t unix_now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : std::uint64_t(seconds);
}

// Adds without wrapping: with a = max - 3 and b = 5, b is above 3, so the result is max rather
// than 1.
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

AccountStatus signed_out_status(std::string reason, std::string message)
{
    AccountStatus status = status_of_state("signed_out");
    status.reason = std::move(reason);
    status.message = std::move(message);
    return status;
}

} // namespace

// One token poller: its thread, and the stop that wakes it from its sleep and cuts its website request short.
struct Account::Poller {
    std::stop_source stop;
    std::thread thread;
    // Set under m_mutex by the thread itself as its last step, so running_pollers and start_poller
    // treat a poller as done only once its work has finished.
    bool ended = false;
};

Account::Account(AccountSettings settings, platform::Clock& clock)
    : m_clock(clock)
    , m_settings(std::move(settings))
{
    // "unknown" is settled later by qv_account_status from what the credential store holds.
    m_status.state = m_settings.enabled ? "unknown" : "off";
}

Account::~Account()
{
    // Pollers capture this, so they are stopped and joined before the members they use are
    // destroyed.
    shut_down();
}

// Copies under the lock, so callers get a consistent snapshot while pollers and commands write
// from other threads.
template <class T> T Account::locked_copy(const T& member) const
{
    std::lock_guard lock(m_mutex);
    return member;
}

AccountSettings Account::settings() const
{
    return locked_copy(m_settings);
}

void Account::configure(AccountSettings settings)
{
    std::lock_guard lock(m_mutex);
    m_settings = std::move(settings);
}

void Account::set_status_sink(StatusSink sink)
{
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

AccountStatus Account::status() const
{
    return locked_copy(m_status);
}

void Account::reset_status(AccountStatus status)
{
    std::lock_guard lock(m_mutex);
    m_status = std::move(status);
}

std::size_t Account::running_pollers() const
{
    std::lock_guard lock(m_mutex);
    return std::size_t(
        std::count_if(m_pollers.begin(), m_pollers.end(), [](const auto& poller) { return !poller->ended; }));
}

// Setting the stop and raising the generation under the lock means no older poller can push or
// start a store afterwards. Joining happens outside the lock, because each poller's last step
// takes m_mutex to set ended and would otherwise wait forever; a poller thread that calls this
// does not join itself.
void Account::shut_down()
{
    std::vector<std::unique_ptr<Poller>> pollers;
    {
        std::lock_guard lock(m_mutex);
        m_shut_down = true;
        // Ends the waits that pollers tie to the state's lifetime through ScopedStopToken.
        m_shut_down_source.request_stop();
        ++m_generation;
        pollers.swap(m_pollers);
        for (auto& poller : pollers)
            poller->stop.request_stop();
    }
    for (auto& poller : pollers) {
        if (poller->thread.joinable() && poller->thread.get_id() != std::this_thread::get_id())
            poller->thread.join();
    }
}

// The caller passes the returned generation to push_if_current, so its result lands only if no
// newer command came in between.
std::uint64_t Account::supersede()
{
    std::lock_guard lock(m_mutex);
    for (auto& poller : m_pollers)
        poller->stop.request_stop();
    return ++m_generation;
}

// Returns at once when no store runs; otherwise wakes on store_token_if_current's notify once
// m_storing is cleared.
void Account::wait_for_store()
{
    std::unique_lock lock(m_mutex);
    m_store_done.wait(lock, [this] { return !m_storing; });
}

std::uint64_t Account::generation() const
{
    return locked_copy(m_generation);
}

// The sink runs under m_mutex, so statuses reach it in the order they were set; a sink that called
// back into Account would block on the same mutex.
bool Account::push_if_current(std::uint64_t generation, AccountStatus status)
{
    std::lock_guard lock(m_mutex);
    if (m_shut_down || m_generation != generation)
        return false;
    m_status = std::move(status);
    if (m_sink)
        m_sink(m_status);
    return true;
}

// Replaces only "unknown", so a status pushed meanwhile by a sign-in, cancel or sign-out is not
// overwritten.
void Account::settle_unknown(AccountStatus status)
{
    std::lock_guard lock(m_mutex);
    if (m_status.state == "unknown")
        m_status = std::move(status);
}

// Stores the approved token unless the sign-in was superseded before the store began; then the token is dropped
// here. A cancel or sign-out that comes while the store runs waits for it and then finds the token.
Account::StoreOutcome Account::store_token_if_current(
    std::uint64_t generation, std::string_view token, std::string& failure_text)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_shut_down || m_generation != generation)
            return StoreOutcome::superseded;
        // Raised under the same lock as the generation check, so a cancel or sign-out that
        // supersedes after this point waits in wait_for_store for the outcome.
        m_storing = true;
    }
    // The store is reached outside the lock, so a slow credential store does not hold up status
    // reads.
    const auto entry = credential_entry(*this);
    // Without an entry, the failure text is this message with no "credential store: " prefix.
    Result<void> stored = failure(std::string("no credential store"));
    if (entry)
        stored = platform::SecretStore::shared().store(*entry, "Sign-in of " + settings().client_name, token);
    {
        std::lock_guard lock(m_mutex);
        m_storing = false;
    }
    // Wakes every waiter in wait_for_store; their predicate now sees m_storing cleared.
    m_store_done.notify_all();
    if (!stored) {
        failure_text = entry ? "credential store: " + stored.error() : stored.error();
        return StoreOutcome::refused;
    }
    return StoreOutcome::stored;
}

void Account::start_poller(PollerStart start)
{
    std::lock_guard lock(m_mutex);
    if (m_shut_down || m_generation != start.generation)
        return;
    // Pollers that ended are joined here (their threads are done, so this does not wait) rather than kept.
    std::erase_if(m_pollers, [](const auto& poller) {
        if (!poller->ended)
            return false;
        poller->thread.join();
        return true;
    });
    // The Poller lives on the heap, so self stays valid while m_pollers grows. The thread's final
    // lock of m_mutex waits until this function releases it, so ended is never set before the
    // poller is in the list.
    auto poller = std::make_unique<Poller>();
    Poller* self = poller.get();
    try {
        poller->thread = std::thread([this, self, start = std::move(start), stop = poller->stop.get_token()] {
            // The poll and the sleep end with a cancel; its other waits (the store, the user, a logout) only with
            // the state, so that a token the store is taking in is kept or refused whole.
            const platform::ScopedStopToken ends_with_the_state(m_shut_down_source.get_token());
            poll_for_token(start, stop);
            std::lock_guard lock(m_mutex);
            self->ended = true;
        });
    } catch (const std::system_error&) {
        // A sign-in whose poller cannot start ends the program instead of leaving the page waiting
        // forever.
        platform::fatal("failed to spawn thread");
    }
    m_pollers.push_back(std::move(poller));
}

void Account::poll_for_token(const PollerStart& start, std::stop_token stop)
{
    // Copied once, so a configure() during polling does not change the site midway.
    const AccountSettings settings = this->settings();
    // With expires_in 600 the deadline is now plus 600 seconds; larger answers are capped at ten
    // years.
    const auto deadline = m_clock.now() + std::chrono::seconds(std::min(start.expires_in, longest_lifetime));
    auto client = new_web_agent();
    std::uint64_t interval = start.interval;
    for (;;) {
        // The whole interval first, then the deadline: a code that runs out during a sleep is reported when the
        // sleep ends, never before.
        if (!m_clock.sleep_until(m_clock.now() + std::chrono::seconds(std::min(interval, longest_interval)), stop))
            return;
        if (m_clock.now() > deadline) {
            push_if_current(start.generation, signed_out_status("expired", std::string(expired_text)));
            return;
        }
        auto response = client.send(
            json_post(settings.site + "/api/v1/device/token", nlohmann::json { { "device_code", start.device_code } }),
            json_answer_limit, stop);
        if (stop.stop_requested())
            return;
        // A failed request is retried after the next interval, until the deadline or a stop.
        if (!response)
            continue;
        const auto body = read_json_answer(*response);

        // Each answer is turned into one of three outcomes: poll again (possibly slower), finish
        // with a reason, or store the token.
        PollDecision decision = decide_poll(response->status, body, interval);
        if (decision.kind == PollDecision::again) {
            interval = decision.interval;
            continue;
        }
        if (decision.kind == PollDecision::finish) {
            push_if_current(start.generation, signed_out_status(decision.reason, decision.message));
            return;
        }
        const platform::SecretText token(std::move(decision.token));
        std::string failure_text;
        switch (store_token_if_current(start.generation, token.view(), failure_text)) {
        case StoreOutcome::superseded:
            // A cancel or sign-out came after the last check: the token is not kept, so it is ended on the
            // website too.
            (void)logout_on_website(settings.site, token.view());
            return;
        case StoreOutcome::refused:
            (void)logout_on_website(settings.site, token.view());
            push_if_current(start.generation,
                signed_out_status(
                    "error", "This computer's credential store refused the sign-in (" + failure_text + ")."));
            return;
        case StoreOutcome::stored:
            break;
        }
        // A failed user fetch still yields signed_in, without a user; qv_account_status fetches
        // the user later.
        auto user = fetch_account_user(settings.site, token.view());
        AccountStatus status = status_of_state("signed_in");
        if (user)
            status.user = std::move(*user);
        push_if_current(start.generation, std::move(status));
        return;
    }
}

// Worked cases: "slow_down" at interval 5 with no "interval" member asks for 10 and gets max(6,
// 10) = 10; with "interval": 3 it gets 6, so the interval grows by at least one.
// "authorization_pending" keeps the interval, a 429 with no known code adds 5, and any other
// answer finishes with the website's message.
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
    // A body without a text "code" gives "", which matches none of the codes below.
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
    // Checked after the codes, so a 429 carrying "slow_down" follows the slow_down rule.
    if (status == 429) {
        decision.interval = interval + 5;
        return decision;
    }
    return finish("error", text_member(body, "message").value_or("The sign-in did not work. Try again."));
}

bool is_address_of_site(std::string_view address, std::string_view site)
{
    // Compared as parsed, not as text: "https://host@elsewhere/" and "https://host.elsewhere/" start with the
    // site's text but lead to another host. A user part is refused too, since a browser may ask the person about it.
    const auto parse = [](std::string_view text) -> GUri* {
        const std::string owned(text);
        return g_uri_parse(owned.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr);
    };
    GUri* parsed = parse(address);
    GUri* own = parse(site);
    bool same = false;
    // Both addresses must parse and have a host; any failure, or a user part in the address,
    // counts as a different site.
    if (parsed && own && g_uri_get_host(parsed) && g_uri_get_host(own) && !g_uri_get_userinfo(parsed)) {
        // Scheme and host are compared without regard to ASCII case, and the ports must be equal.
        same = g_ascii_strcasecmp(g_uri_get_scheme(parsed), g_uri_get_scheme(own)) == 0
            && g_ascii_strcasecmp(g_uri_get_host(parsed), g_uri_get_host(own)) == 0
            && g_uri_get_port(parsed) == g_uri_get_port(own);
    }
    if (parsed)
        g_uri_unref(parsed);
    if (own)
        g_uri_unref(own);
    return same;
}

Result<std::string> qv_account_status(Account& account)
{
    AccountStatus status = account.status();
    if (status.state == "unknown") {
        // An unknown state is settled from whether a token is stored, without asking the website.
        status = status_of_state(read_stored_token(account) ? "signed_in" : "signed_out");
        account.settle_unknown(status);
    }
    if (status.state == "signed_in" && !status.user) {
        // Read before the fetch, so a command that comes during the fetch makes the push below
        // fail.
        const std::uint64_t generation = account.generation();
        if (auto token = read_stored_token(account)) {
            if (auto user = fetch_account_user(account.settings().site, token->view())) {
                status.user = std::move(*user);
                // A sign-out or cancel during the fetch wins; the page then hears what that one decided.
                if (!account.push_if_current(generation, status))
                    return account_status_json(account.status());
            }
        }
    }
    return account_status_json(status);
}

Result<std::string> qv_account_sign_in(Account& account, const Opener& opener)
{
    const AccountSettings settings = account.settings();
    if (!settings.enabled)
        return failure(std::string(off_text));
    // Stops every older poller before the request, so at most one sign-in's code is polled for.
    const std::uint64_t generation = account.supersede();

    auto client = new_web_agent();
    auto response
        = client.send(json_post(settings.site + "/api/v1/device/code",
                          nlohmann::json { { "client_name", settings.client_name }, { "platform", "linux" } }),
            json_answer_limit);
    if (!response)
        return failure("network: " + response.error());
    const auto body = read_json_answer(*response);
    const nlohmann::json* data = member(body, "data");
    const nlohmann::json none;
    const nlohmann::json& fields = data ? *data : none;
    auto device_code = text_member(fields, "device_code");

    if (response->status == 200 && device_code) {
        // Defaults of 600 and 5 seconds apply when the website leaves these out; an interval of 0
        // becomes 1 so the poller does not ask without pause.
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
        if (!account.push_if_current(generation, status))
            return account_status_json(account.status());
        const auto complete = text_member(fields, "verification_uri_complete");
        // Opened only when it leads to the configured site's scheme, host and port; otherwise the
        // person opens the code by hand.
        if (complete && is_address_of_site(*complete, settings.site))
            (void)opener(*complete);
        // Started after the waiting status is pushed, so the page sees the code before any result
        // of the poll.
        account.start_poller(PollerStart { std::move(*device_code), generation, interval, expires_in });
        return account_status_json(status);
    }

    std::string message
        = text_member(body, "message").value_or("The website did not give a code. Try again in a minute.");
    // A 429 is reported as "throttled", anything else as "error"; the push is dropped if another
    // command came meanwhile.
    account.push_if_current(generation, signed_out_status(response->status == 429 ? "throttled" : "error", message));
    return failure(std::move(message));
}

Result<std::string> qv_account_cancel(Account& account)
{
    if (!account.settings().enabled)
        return account_status_json(account.status());
    const std::uint64_t generation = account.supersede();
    // Waiting for a running store before reading means a token approved at the moment of the
    // cancel is found and reported as signed in.
    account.wait_for_store();
    AccountStatus status = status_of_state(read_stored_token(account) ? "signed_in" : "signed_out");
    account.push_if_current(generation, status);
    return account_status_json(status);
}

Result<std::string> qv_account_sign_out(Account& account)
{
    const AccountSettings settings = account.settings();
    if (!settings.enabled)
        return account_status_json(account.status());
    const std::uint64_t generation = account.supersede();
    account.wait_for_store();
    bool website_done = true;
    const auto token = read_stored_token(account);
    // The website is told first, while the token can still be read; the local token is deleted
    // whether or not that worked.
    if (token)
        website_done = logout_on_website(settings.site, token->view());
    delete_stored_token(account);
    AccountStatus status = status_of_state("signed_out");
    if (!website_done)
        status.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on "
            + website_host(settings.site) + "/account/security, where you can remove it.";
    account.push_if_current(generation, status);
    return account_status_json(status);
}

Result<void> qv_account_open_device(Account& account, const Opener& opener)
{
    const AccountSettings settings = account.settings();
    if (!settings.enabled)
        return failure(std::string(off_text));
    const AccountStatus status = account.status();
    if (status.state != "waiting" || !status.code)
        return failure("no code is waiting");
    std::string code;
    // Only letters, digits and hyphens are kept, so the code cannot add query fields or change the
    // path: "AB-12&x=1" becomes "AB-12x1".
    for (char c : *status.code) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            code.push_back(c);
    }
    return opener(settings.site + "/device?code=" + code);
}

} // namespace quorvane_desktop::account
