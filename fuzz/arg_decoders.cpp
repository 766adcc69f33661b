// The typed argument decoders on any JSON a page can send.
#include "files/dialogs.h"
#include "platform/json/json.h"
#include "windows/app_windows.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

using namespace quorvane_desktop;

// Each input is parsed once and handed to every decoder in turn; the results are thrown away, so
// only a crash or sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // With no callback and exceptions off, malformed bytes give a discarded value instead of
    // throwing.
    auto value = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
    // Bytes that are not JSON end the run before any decoder sees them.
    if (value.is_discarded())
        return 0;
    (void)ArgDecoder<std::string>::decode(value);
    (void)ArgDecoder<std::vector<std::string>>::decode(value);
    (void)ArgDecoder<bool>::decode(value);
    (void)ArgDecoder<std::uint64_t>::decode(value);
    (void)ArgDecoder<files::Filter>::decode(value);
    (void)ArgDecoder<files::DialogOpts>::decode(value);
    (void)ArgDecoder<windows::OpenArgs>::decode(value);
    return 0;
}
