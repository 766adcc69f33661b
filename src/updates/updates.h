#pragma once

#include "core/shell_config.h"
#include "platform/threads/clock.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::updates {

// The feed of "shell.json" (kept only with an "https://" address and a key that is not blank), the path of
// "updates.json", the person's stored choice of the automatic check and the busy flag of a running check. The clock
// is the one the automatic check waits out its delay on.
class Updates {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::updates::Updates";

    Updates(std::optional<UpdateConfig> feed, std::optional<std::filesystem::path> prefs_path,
        std::optional<bool> stored_auto, platform::Clock& clock = platform::Clock::steady());

    const std::optional<UpdateConfig>& feed() const { return m_feed; }
    const std::optional<std::filesystem::path>& prefs_path() const { return m_prefs_path; }
    std::optional<bool> stored_auto() const;
    platform::Clock& clock() const { return m_clock; }

    // Sets busy unless it is set already; false when a check runs.
    bool begin_check();
    // Clears busy.
    void end_check();

private:
    friend bool auto_update_enabled(const Updates&);
    friend void store_auto_choice(Updates&, bool on);

    const std::optional<UpdateConfig> m_feed;
    const std::optional<std::filesystem::path> m_prefs_path;
    platform::Clock& m_clock;

    // The stored choice. Held while "updates.json" is written, so that the file always ends with the last choice.
    mutable std::mutex m_auto_mutex;
    std::optional<bool> m_auto;

    // Only tested and set, or cleared, under the lock; never held while a check works.
    std::mutex m_busy_mutex;
    bool m_busy = false;
};

// The feed rule: an "updates" section whose endpoint begins with "https://" (byte for byte) and whose key is not
// blank (Unicode white space), kept as written.
std::optional<UpdateConfig> feed_from(const std::optional<UpdateConfig>& config);

// "updates.json": an object whose "auto" is true, false or null, or an array of at most that one value. None when
// the text is no such value or stores no choice; the error names the expected shape "struct Prefs".
Result<std::optional<bool>> parse_prefs(std::string_view text);
// Exactly {"auto":true} or {"auto":false}.
std::string prefs_text(bool on);

// Reads the stored choice from the file beside the feed; a missing or invalid file stores none.
std::shared_ptr<Updates> build_updates_state(const std::optional<UpdateConfig>& config,
    const std::optional<std::filesystem::path>& data_dir, platform::Clock& clock = platform::Clock::steady());

// Whether the automatic check runs: never without a feed; else the stored choice, or the feed's default.
bool auto_update_enabled(const Updates& updates);

// Keeps the choice in memory and writes "updates.json" whole, both under the choice's lock; a failure to write is
// not reported, and the choice in memory stands.
void store_auto_choice(Updates& updates, bool on);

// {"available":…,"auto":…} in this order.
std::string update_status_json(const Updates& updates);

} // namespace quorvane_desktop::updates
