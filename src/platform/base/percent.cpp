#include "platform/base/percent.h"

namespace quorvane_desktop::platform {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" that does not begin an escape refuses the text, or stays as it is when invalid escapes are kept.
std::optional<std::string> decode(std::string_view text, bool keep_invalid)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const int high = text[at] == '%' && text.size() - at >= 3 ? hex_value(text[at + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[at + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            at += 2;
        } else if (text[at] != '%' || keep_invalid) {
            out += text[at];
        } else {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text)
{
    return decode(text, false);
}

std::string percent_decode_keeping_invalid(std::string_view text)
{
    return *decode(text, true);
}

} // namespace quorvane_desktop::platform
