/*
 * Checks an update feed address the way a URL parser would for https. It trims outer controls and
 * drops tabs and line breaks, requires a literal "https:" and skips any run of slashes or
 * backslashes. It then cuts the authority at the first "/", "\", "?" or "#", drops the userinfo up
 * to the last "@", and splits off a port after the last colon outside brackets. The host is then
 * checked in one of two ways. A bracketed IPv6 host goes through inet_pton. Any other host is
 * percent-decoded, checked as UTF-8, converted with GLib's ASCII hostname conversion, screened for
 * forbidden code points, and checked as an IPv4 address when its last label is numeric.
 */
#include "updates/feed_address.h"

#include "platform/base/gobject.h"
#include "platform/base/percent.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <glib.h>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_desktop::updates {

namespace {

bool is_forbidden_domain_code_point(unsigned char c)
{
    // Controls, the space, DEL and these punctuation marks may not appear in a domain.
    if (c <= 0x20 || c == 0x7F)
        return true;
    return std::string_view("#%/:<>?@[\\]^|").find(char(c)) != std::string_view::npos;
}

// One part of an IPv4 address in the URL Standard's forms: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    // A "0x" prefix means hex, and a leading "0" on two or more characters means octal. So "0x7f"
    // is 127, "010" is 8, "0" is 0, and "08" is not a number.
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // An overflowing part still counts as a number, but 2^40 exceeds every bound checked later, so
    // the address fails.
    if (error == std::errc::result_out_of_range)
        return std::uint64_t(1) << 40;
    if (error != std::errc() || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

// Splits at every dot and keeps empty labels, so "a..b." yields "a", "", "b", "".
std::vector<std::string_view> labels_of(std::string_view host)
{
    std::vector<std::string_view> labels;
    for (;;) {
        const auto dot = host.find('.');
        labels.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos)
            return labels;
        host.remove_prefix(dot + 1);
    }
}

// A host that ends in a number is an IPv4 address and must be a valid one.
bool valid_if_ipv4(std::string_view host)
{
    auto labels = labels_of(host);
    // One trailing dot is allowed, so "1.2.3.4." still has four parts.
    if (labels.size() > 1 && labels.back().empty())
        labels.pop_back();
    const auto last = labels.back();
    const bool digits_only = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
    // A last label that is neither all digits nor an IPv4 number makes the host a domain, as for
    // "example.com". "foo.0x10" instead goes the IPv4 way and fails on "foo".
    if (!digits_only && !ipv4_number(last))
        return true;
    if (labels.size() > 4)
        return false;
    std::vector<std::uint64_t> numbers;
    for (auto label : labels) {
        if (label.empty())
            return false;
        auto number = ipv4_number(label);
        if (!number)
            return false;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return false;
    }
    return numbers.back() < (std::uint64_t(1) << (8 * (5 - numbers.size())));
}

bool valid_host(std::string_view host)
{
    if (host.empty())
        return false;
    if (host.front() == '[') {
        if (host.back() != ']')
            return false;
        // Brackets alone, as in "[]", leave an empty inner text, which inet_pton rejects.
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr address {};
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
    }
    // Keeps malformed escapes as text, so a stray "%" survives and fails the forbidden code point
    // test below.
    const std::string decoded = platform::percent_decode_keeping_invalid(host);
    if (!g_utf8_validate(decoded.data(), gssize(decoded.size()), nullptr))
        return false;
    // g_hostname_to_ascii gives null on failure, and GUnique frees the result.
    const platform::GUnique<gchar> ascii(g_hostname_to_ascii(decoded.c_str()));
    if (!ascii)
        return false;
    std::string domain(ascii.get());
    if (domain.empty())
        return false;
    for (unsigned char c : domain) {
        if (is_forbidden_domain_code_point(c))
            return false;
    }
    return valid_if_ipv4(domain);
}

} // namespace

bool is_valid_feed_address(std::string_view address)
{
    // The parser drops leading and trailing C0 controls and blanks, and every tab and line break inside.
    while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20)
        address.remove_prefix(1);
    while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20)
        address.remove_suffix(1);
    std::string text;
    for (char c : address) {
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    }
    constexpr std::string_view scheme = "https:";
    // Compared byte for byte, so "HTTPS:" is refused.
    if (!std::string_view(text).starts_with(scheme))
        return false;
    std::string_view rest = std::string_view(text).substr(scheme.size());
    // A special scheme takes any run of slashes and backslashes before its authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon after the last "]" separates the port, while colons inside brackets belong to the
    // IPv6 host. An empty port, as in "a:", is accepted.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        const auto port = authority.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        if (!port.empty()) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (error != std::errc() || value > 65535)
                return false;
        }
    }
    return valid_host(host);
}

} // namespace quorvane_desktop::updates
