/*
 * Holds the update state that the commands and the checker share, and reads and writes
 * "updates.json". build_updates_state keeps the configured feed only through feed_from, and loads
 * the stored automatic choice from the data folder, treating a missing or invalid file as no
 * choice. The choice and the busy flag each sit under their own mutex, so toggling the choice
 * never waits on a running check. store_auto_choice writes the file while holding the choice lock.
 * auto_update_enabled and update_status_json combine the stored choice with the feed's default.
 */
#include "updates/updates.h"

#include "platform/fs/own_file.h"
#include "platform/json/json.h"

#include <glib.h>

namespace quorvane_desktop::updates {

namespace json = platform::json;

namespace {

// White space as Unicode defines it, the property that trimming follows.
bool is_white_space(gunichar c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // Covers the block of spaces from U+2000 to U+200A, besides the single code points listed
        // above.
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_blank(std::string_view text)
{
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        const gunichar c = g_utf8_get_char_validated(at, end - at);
        // The key comes from a JSON text, so it is valid UTF-8; anything else is no blank.
        if (c == gunichar(-1) || c == gunichar(-2) || !is_white_space(c))
            return false;
        at = g_utf8_next_char(at);
    }
    // An empty key is blank too, so a feed with an empty key is dropped.
    return true;
}

Result<std::optional<bool>> read_choice(const json::Value& value)
{
    // A null "auto" means no stored choice rather than an error.
    if (value.is_null())
        return std::optional<bool>();
    if (!value.is_boolean())
        return failure(json::invalid_type(value, "a boolean"));
    return std::optional<bool>(value.as_boolean());
}

} // namespace

Updates::Updates(std::optional<UpdateConfig> feed, std::optional<std::filesystem::path> prefs_path,
    std::optional<bool> stored_auto, platform::Clock& clock)
    : m_feed(std::move(feed))
    , m_prefs_path(std::move(prefs_path))
    , m_clock(clock)
    , m_auto(stored_auto)
{
}

std::optional<bool> Updates::stored_auto() const
{
    std::lock_guard lock(m_auto_mutex);
    return m_auto;
}

bool Updates::begin_check()
{
    std::lock_guard lock(m_busy_mutex);
    // Testing and setting under one lock means two racing callers never both get true.
    if (m_busy)
        return false;
    m_busy = true;
    return true;
}

void Updates::end_check()
{
    std::lock_guard lock(m_busy_mutex);
    m_busy = false;
}

std::optional<UpdateConfig> feed_from(const std::optional<UpdateConfig>& config)
{
    // The prefix is checked byte for byte. The full address is parsed only when a check runs.
    if (!config || !config->endpoint.starts_with("https://") || is_blank(config->pubkey))
        return std::nullopt;
    return config;
}

Result<std::optional<bool>> parse_prefs(std::string_view text)
{
    QV_TRY_ASSIGN(const auto document, json::parse_strict(text));
    if (document.is_array()) {
        const auto& items = document.as_array();
        // The array form: [] stores nothing, [true] stores true, and two or more elements fail.
        if (items.size() > 1)
            return failure(json::invalid_length(items.size(), "fewer elements in array"));
        if (items.empty())
            return std::optional<bool>();
        return read_choice(items[0]);
    }
    if (!document.is_object())
        return failure(json::invalid_type(document, "struct Prefs"));
    std::optional<bool> choice;
    bool seen = false;
    // Other members are ignored. A second "auto" in the parsed object fails as a duplicate, and a
    // non-boolean, non-null value fails as a wrong type.
    for (const auto& [name, member] : document.as_object()) {
        if (name != "auto")
            continue;
        if (seen)
            return failure(json::duplicate_field(name));
        seen = true;
        QV_TRY_ASSIGN(choice, read_choice(member));
    }
    return choice;
}

std::string prefs_text(bool on)
{
    return on ? R"({"auto":true})" : R"({"auto":false})";
}

std::shared_ptr<Updates> build_updates_state(const std::optional<UpdateConfig>& config,
    const std::optional<std::filesystem::path>& data_dir, platform::Clock& clock)
{
    std::optional<std::filesystem::path> prefs_path;
    if (data_dir)
        prefs_path = *data_dir / "updates.json";
    auto feed = feed_from(config);
    std::optional<bool> stored;
    if (prefs_path) {
        if (const auto text = platform::read_own_file(*prefs_path))
            stored = parse_prefs(*text).value_or(std::nullopt);
    }
    return std::make_shared<Updates>(std::move(feed), std::move(prefs_path), stored, clock);
}

bool auto_update_enabled(const Updates& updates)
{
    if (!updates.m_feed)
        return false;
    std::lock_guard lock(updates.m_auto_mutex);
    // The stored choice wins, and the feed's automatic default applies only when nothing is
    // stored.
    return updates.m_auto.value_or(updates.m_feed->automatic);
}

void store_auto_choice(Updates& updates, bool on)
{
    std::lock_guard lock(updates.m_auto_mutex);
    updates.m_auto = on;
    if (updates.m_prefs_path)
        (void)platform::write_own_file(*updates.m_prefs_path, prefs_text(on));
}

std::string update_status_json(const Updates& updates)
{
    const bool available = updates.feed().has_value();
    // auto_update_enabled takes the choice lock itself, so none is held here.
    const bool automatic = auto_update_enabled(updates);
    return std::string(R"({"available":)") + (available ? "true" : "false") + R"(,"auto":)"
        + (automatic ? "true" : "false") + "}";
}

} // namespace quorvane_desktop::updates
