// "grants.json": whatever it holds, what is read back after a write is what was read.
#include "files/grants.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto grants = parse_grants(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!grants)
        return 0;
    const std::string written = serialize_grants(*grants);
    auto again = parse_grants(written);
    if (!again || serialize_grants(*again) != written)
        std::abort();
    return 0;
}
