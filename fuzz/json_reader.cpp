// The strict reader on any bytes: it must never crash, however deep, and what it accepts must survive a round trip
// through the writer unchanged in meaning.
#include "platform/json/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_strict(text);
    (void)json::parse_strict(text, 4);
    if (value)
        (void)json::describe(*value);
    const std::string quoted = json_quote(text);
    auto again = json::parse_strict(quoted);
    if (!again || !again->is_string() || again->as_string() != lossy_utf8(text))
        std::abort();
    return 0;
}
