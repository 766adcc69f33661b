// "updates.json" as the next start reads it: any text stores a choice or none, and what is written reads back.
#include "updates/updates.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)parse_prefs(std::string_view(reinterpret_cast<const char*>(data), size));
    for (bool on : { false, true }) {
        auto again = parse_prefs(prefs_text(on));
        if (!again || *again != on)
            std::abort();
    }
    return 0;
}
