#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Utf8Step {
    std::size_t length;
    bool valid;
};

// The sequence that starts at bytes[at]: a whole valid character, or the longest prefix of one that could still
// have become valid (at least one byte), which lossy conversion replaces by one U+FFFD.
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

// Lossy UTF-8: every maximal invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Standard JSON escaping of a text as a quoted string: quotation mark, backslash and control characters are
// escaped, everything else (non-ASCII included) is written as itself. Invalid UTF-8 becomes U+FFFD. The result is
// a JSON string and a script's string literal alike, so it serves texts written by hand for either.
std::string json_quote(std::string_view text);

} // namespace quorvane_desktop::platform
