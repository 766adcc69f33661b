// The page's headers of a cloud call and the path rules. The input is header lines, "name:value" each; the first
// line's value is also held to the path rules alone. A path that passes must stay one sync or "me" path once the
// website decodes its escapes: no "..", backslash or slash comes out of an escape.
#include "account/cloud.h"
#include "platform/base/percent.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorvane_desktop;

namespace {

void check_allowed_path(std::string_view path)
{
    if (!account::is_cloud_path_allowed(path))
        return;
    const std::string plain = platform::percent_decode_keeping_invalid(path);
    const std::string_view before_query = std::string_view(plain).substr(0, plain.find('?'));
    const bool sync = before_query.starts_with("/api/v1/sync/");
    const bool me = before_query == "/api/v1/me";
    const auto slashes = [](std::string_view text) { return std::count(text.begin(), text.end(), '/'); };
    if ((!sync && !me) || plain.find("..") != std::string::npos || plain.find('\\') != std::string::npos
        || slashes(plain) != slashes(path) || !account::is_header_text(path))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    platform::Headers headers;
    bool first = true;
    for (std::size_t at = 0; at <= input.size();) {
        const auto end = std::min(input.find('\n', at), input.size());
        const std::string_view line = input.substr(at, end - at);
        const auto colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (first)
            check_allowed_path(value);
        first = false;
        headers.add(std::string(name), std::string(value));
        at = end + 1;
    }
    auto call = account::read_cloud_call(headers);
    if (call) {
        check_allowed_path(call->path);
        if (!account::is_cloud_path_allowed(call->path) || !account::is_header_text(call->method)
            || !account::is_header_text(call->content_type))
            std::abort();
        for (char c : call->method) {
            if (c >= 'a' && c <= 'z')
                std::abort();
        }
    }
    return 0;
}
