// "shell.json" is the app's own file but may be anything on a person's disk.
#include "core/shell_config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto config = parse_shell_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (config) {
        (void)site_headers(*config);
        (void)make_shell_flags(*config);
    }
    return 0;
}
