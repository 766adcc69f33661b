// "places.json": any text gives places that write out and read back the same.
#include "windows/places.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::windows;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto places = parse_places(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string written = places_json(places);
    if (places_json(parse_places(written)) != written)
        std::abort();
    return 0;
}
