// ".window-state.json" as any bytes.
#include "platform/ui/window_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane_desktop::platform;

// The only check is that parsing arbitrary bytes returns without crashing or a sanitizer report;
// the result is discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)WindowState::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
