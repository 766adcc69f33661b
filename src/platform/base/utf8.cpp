/*
 * Classifies UTF-8 one sequence at a time with utf8_step, and lossy conversion, validation and
 * JSON quoting are all built on it. json_quote first makes the text valid, then escapes it byte by
 * byte.
 */
#include "platform/base/utf8.h"

namespace quorvane_desktop::platform {

Utf8Step utf8_step(std::string_view bytes, std::size_t at)
{
    // at must be below bytes.size(); the loops below in this file keep to that.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return { 1, true };

    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, F5 to FF start no code point, and 80 to
    // BF are stray continuation bytes. Each of these is rejected alone, with length 1.
    if (lead >= 0xC2 && lead <= 0xDF)
        continuation = 1;
    else if (lead >= 0xE0 && lead <= 0xEF)
        continuation = 2;
    else if (lead >= 0xF0 && lead <= 0xF4)
        continuation = 3;
    else
        return { 1, false };
    // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;

    for (std::size_t n = 1; n <= continuation; ++n) {
        // A sequence cut off by the end of the text is invalid with the bytes seen so far. For
        // example, E2 82 at the end gives length 2, which becomes one U+FFFD.
        if (at + n >= bytes.size())
            return { n, false };
        const auto byte = static_cast<unsigned char>(bytes[at + n]);
        // Example: ED A0 fails here with length 1, since after ED only 80 to 9F are allowed. A0 is
        // then read as its own invalid lead, giving two U+FFFD.
        if (byte < low || byte > high)
            return { n, false };
        // Only the second byte has a narrowed range; every later byte takes the full 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    return { continuation + 1, true };
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    // A replacement is three bytes, so invalid input can still grow the string past this size.
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = utf8_step(bytes, at);
        if (step.valid)
            out += bytes.substr(at, step.length);
        else
            out += replacement_character;
        at += step.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = utf8_step(bytes, at);
        if (!step.valid)
            return false;
        at += step.length;
    }
    return true;
}

std::string json_quote(std::string_view text)
{
    static constexpr char hex_digits[] = "0123456789abcdef";
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    for (const char c : valid) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
                // Below U+0020 the four digits are always "00" and two more.
                out += "\\u00";
                out += hex_digits[byte >> 4];
                out += hex_digits[byte & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace quorvane_desktop::platform
