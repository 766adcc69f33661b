// The percent-encoded path header of a file write.
#include "files/file_access.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane_desktop::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)decode_path_header(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
