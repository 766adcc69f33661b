// The reply frame of a cloud call from any website reply: the first two bytes are the status, then header lines
// "name:value" up to an empty line, then the body. The frame's head must read back as it was written, its header
// JSON must be an object of the listed names with text values, and any body is or is not a dead token's 401.
#include "account/cloud.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using namespace quorvane_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const long status = long(data[0]) << 8 | data[1];
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<platform::HttpHeader> headers;
    while (!input.empty()) {
        const auto end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(std::min(input.size(), end + 1));
        if (line.empty())
            break;
        const auto colon = std::min(line.find(':'), line.size());
        headers.push_back({ std::string(line.substr(0, colon)),
            std::string(colon < line.size() ? line.substr(colon + 1) : std::string_view()) });
    }
    const std::string header_json = account::reply_header_json(headers);
    const std::string head = account::reply_frame_head(status, header_json);
    const auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(head[i])); };
    if (head.size() != 6 + header_json.size() || (byte(0) << 8 | byte(1)) != std::uint32_t(status)
        || (byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5)) != header_json.size()
        || head.substr(6) != header_json)
        std::abort();
    const auto shown = nlohmann::json::parse(header_json, nullptr, false);
    if (!shown.is_object() || shown.size() > 4)
        std::abort();
    for (const auto& [name, value] : shown.items()) {
        if ((name != "content-type" && name != "retry-after" && name != "x-quorvane-sha256"
                && name != "x-quorvane-version")
            || !value.is_string() || !account::is_header_text(value.get<std::string>()))
            std::abort();
    }
    (void)account::says_token_is_dead(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    return 0;
}
