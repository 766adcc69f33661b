// The checks of a package's entries. The input's first byte picks the kind, then comes the path, a NUL and the
// link's target. An entry that passes stays inside the tree when its path and target are resolved as written.
#include "platform/updater/package.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

using namespace quorvane_desktop::platform::updater;
namespace fs = std::filesystem;

namespace {

// Whether a relative path, resolved by its text alone, stays below the folder it is relative to.
bool stays_inside(const fs::path& path)
{
    if (path.is_absolute())
        return false;
    const fs::path normal = path.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto nul = input.find('\0');
    PackageEntry entry;
    entry.kind = EntryKind(data[0] % 5);
    entry.path = std::string(input.substr(0, nul));
    if (nul != std::string_view::npos)
        entry.link_target = std::string(input.substr(nul + 1));
    if (!check_entry(entry))
        return 0;
    if (entry.kind == EntryKind::hardlink || entry.kind == EntryKind::special || !stays_inside(entry.path))
        std::abort();
    if (entry.kind == EntryKind::symlink
        && (entry.link_target.empty() || !stays_inside(fs::path(entry.path).parent_path() / entry.link_target)))
        std::abort();
    return 0;
}
