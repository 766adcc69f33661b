/*
 * Reads an update feed into a Release for one platform. `members` collects the named members of an
 * object and rejects duplicates, and `text_member` checks that a member is present and is a
 * string. `read_feed` goes top down: it reads the version fields, stops with no release if the
 * offered version is not newer, and only then reads this platform's url, signature and size. Each
 * failure returns a text that names the part of the feed it came from.
 */
#include "platform/updater/feed.h"

#include "platform/json/json.h"

#include <array>

namespace quorvane_desktop::platform::updater {

namespace {

using json::Value;

// The members of an object by name, each at most once; names not asked for are skipped.
template <std::size_t count>
Result<std::array<const Value*, count>> members(
    const Value& value, std::string_view what, const std::array<std::string_view, count>& names)
{
    if (!value.is_object())
        return failure(std::string(what) + " is not an object");
    // Value-initialized to null pointers, so a name that is absent stays null for the caller to
    // handle.
    std::array<const Value*, count> found {};
    for (const auto& [name, member] : value.as_object()) {
        for (std::size_t index = 0; index < count; ++index) {
            if (name != names[index])
                continue;
            // A name given twice fails the whole object, even when both values would be
            // acceptable.
            if (found[index])
                return failure(std::string(what) + " has " + json::duplicate_field(name));
            found[index] = &member;
        }
    }
    return found;
}

Result<std::string> text_member(const Value* member, std::string_view what, std::string_view name, bool required)
{
    if (!member) {
        if (required)
            return failure(std::string(what) + " has " + json::missing_field(name));
        // An absent optional member reads as the empty string; notes and pub_date default to ""
        // this way.
        return std::string();
    }
    if (!member->is_string())
        return failure(
            std::string(what) + " has " + json::invalid_type(*member, "a string") + " in `" + std::string(name) + "`");
    return member->as_string();
}

} // namespace

// The key is chosen at compile time from the target architecture; an architecture not listed here
// gets "linux-unknown".
std::string_view platform_key()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#else
    return "linux-unknown";
#endif
}

Result<std::optional<Release>> read_feed(std::string_view text, const Version& current, std::string_view platform)
{
    auto document = json::parse_strict(text);
    if (!document)
        return failure("the update feed is not JSON: " + document.error());
    constexpr std::string_view feed = "the update feed";
    QV_TRY_ASSIGN(auto top, members<4>(*document, feed, { "version", "notes", "pub_date", "platforms" }));

    Release release;
    QV_TRY_ASSIGN(release.version, text_member(top[0], feed, "version", true));
    QV_TRY_ASSIGN(release.notes, text_member(top[1], feed, "notes", false));
    QV_TRY_ASSIGN(release.pub_date, text_member(top[2], feed, "pub_date", false));
    const auto offered = parse_version(release.version);
    if (!offered)
        return failure("the update feed's version `" + release.version + "` is no semantic version");
    // An offer that is not newer gives no release before the platforms are read. So, with current
    // 1.2.0, a feed offering 1.2.0 succeeds even if it has no package for this platform.
    if (*offered <= current)
        return std::optional<Release>();

    if (!top[3])
        return failure("the update feed has " + json::missing_field("platforms"));
    // Only this platform's key is looked up; the entries for other platforms are neither read nor
    // checked.
    QV_TRY_ASSIGN(auto platforms, members<1>(*top[3], "the update feed's platforms", { platform }));
    if (!platforms[0])
        return failure("the update feed offers no package for " + std::string(platform));
    const std::string what = "the update feed's package for " + std::string(platform);
    QV_TRY_ASSIGN(auto package, members<3>(*platforms[0], what, { "url", "signature", "size" }));
    QV_TRY_ASSIGN(release.url, text_member(package[0], what, "url", true));
    QV_TRY_ASSIGN(release.signature, text_member(package[1], what, "signature", true));
    if (!package[2])
        return failure(what + " has " + json::missing_field("size"));
    const Value& size = *package[2];
    // The size may be an unsigned or a non-negative integer; a negative number, or a value of any
    // other kind such as a string, fails.
    if (size.kind() == Value::Kind::Unsigned)
        release.size = size.as_unsigned();
    else if (size.kind() == Value::Kind::Integer && size.as_integer() >= 0)
        release.size = static_cast<std::uint64_t>(size.as_integer());
    else
        return failure(what + " has " + json::invalid_type(size, "a size in bytes") + " in `size`");
    // The size must lie between 1 and `max_package_bytes` (1 << 30 = 1073741824): both 0 and
    // 1073741825 are rejected.
    if (release.size == 0 || release.size > max_package_bytes)
        return failure(what + " promises " + std::to_string(release.size) + " bytes");
    if (!release.url.starts_with("https://"))
        return failure(what + " is not offered over https");
    return std::optional<Release>(std::move(release));
}

} // namespace quorvane_desktop::platform::updater
