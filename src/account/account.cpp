/*
 * Helpers around the sign-in state: they render an AccountStatus as the JSON and script the page
 * windows receive, and they find, read and delete the token in the credential store under the
 * site's host. They also build the device label from this computer's host name. A stored text
 * without the token prefix counts as no token, and host sources that are unset or not UTF-8 are
 * skipped.
 */
#include "account/account.h"

#include "config/app_config.h"
#include "core/page_window.h"
#include "platform/fs/read_file.h"

#include <cstdlib>
#include <glib.h>

namespace quorvane_desktop::account {

namespace {

// Compact output with non-ASCII left unescaped, and invalid UTF-8 replaced rather than thrown on.
std::string json_of(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T> std::string json_of_optional(const std::optional<T>& value)
{
    return value ? json_of(nlohmann::json(*value)) : std::string("null");
}

// None when the variable is unset or its value is not valid UTF-8.
std::optional<std::string> utf8_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !g_utf8_validate(value, -1, nullptr))
        return std::nullopt;
    return std::string(value);
}

} // namespace

AccountStatus current_account_status(const Account& account)
{
    return account.status();
}

std::string account_status_json(const AccountStatus& status)
{
    // Keys are written by hand to keep this fixed order, which a JSON object would re-sort; an
    // empty status gives {"state":"","user":null,…,"message":null}.
    std::string text = "{\"state\":" + json_of(nlohmann::json(status.state));
    text += ",\"user\":" + (status.user ? json_of(*status.user) : std::string("null"));
    text += ",\"code\":" + json_of_optional(status.code);
    text += ",\"verificationUri\":" + json_of_optional(status.verification_uri);
    text += ",\"expiresAt\":" + json_of_optional(status.expires_at);
    text += ",\"reason\":" + json_of_optional(status.reason);
    text += ",\"message\":" + json_of_optional(status.message);
    text += "}";
    return text;
}

std::string account_status_script(const AccountStatus& status)
{
    return page_push_script("__qvDesktopAccount", account_status_json(status));
}

std::string website_host(std::string_view site)
{
    const auto scheme_end = site.find("://");
    if (scheme_end != std::string_view::npos)
        site.remove_prefix(scheme_end + 3);
    return std::string(site.substr(0, site.find('/')));
}

std::optional<platform::SecretEntry> credential_entry(const Account& account)
{
    const AccountSettings settings = account.settings();
    return platform::SecretStore::entry(settings.service, website_host(settings.site));
}

bool has_token_prefix(std::string_view text)
{
    // Only the first four characters of config::token_prefix are compared, so text shorter than
    // four never counts.
    return text.size() >= 4 && text.substr(0, 4) == config::token_prefix.substr(0, 4);
}

std::optional<platform::SecretText> read_stored_token(const Account& account)
{
    const auto entry = credential_entry(account);
    if (!entry)
        return std::nullopt;
    auto found = platform::SecretStore::shared().find(*entry);
    // The outer layer is a store failure and the inner one an absent item; both, like a missing
    // prefix, give none.
    if (!found || !*found || !has_token_prefix((*found)->view()))
        return std::nullopt;
    return std::move(**found);
}

void delete_stored_token(const Account& account)
{
    if (const auto entry = credential_entry(account))
        (void)platform::SecretStore::shared().remove(*entry);
}

HostSources host_sources_of_this_computer()
{
    HostSources sources;
    sources.computername = utf8_env("COMPUTERNAME");
    sources.hostname = utf8_env("HOSTNAME");
    // The file counts only when it is read and its bytes are valid UTF-8.
    if (auto text = platform::read_regular_file("/etc/hostname");
        text && g_utf8_validate(text->data(), gssize(text->size()), nullptr))
        sources.etc_hostname = std::move(*text);
    return sources;
}

std::string device_label(std::string_view name, const HostSources& sources)
{
    // The first source that is set decides, even when it is empty.
    const std::string* host = sources.computername ? &*sources.computername
        : sources.hostname                         ? &*sources.hostname
        : sources.etc_hostname                     ? &*sources.etc_hostname
                                                   : nullptr;
    std::string cleaned;
    if (host) {
        std::string_view text = *host;
        const auto is_space
            = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!text.empty() && is_space(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && is_space(text.back()))
            text.remove_suffix(1);
        for (char c : text) {
            const bool kept
                = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
            // Only kept characters count toward the 40: "  my_box.local\n" becomes "mybox.local",
            // and the label becomes "Name (mybox.local)".
            if (kept && cleaned.size() < 40)
                cleaned.push_back(c);
        }
    }
    // When nothing survives cleaning, or no source is set, the label is the name alone without
    // parentheses.
    if (cleaned.empty())
        return std::string(name);
    return std::string(name) + " (" + cleaned + ")";
}

} // namespace quorvane_desktop::account
