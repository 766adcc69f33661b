// A request path of the app scheme never resolves to a file outside the app folder.
#include "protocol/site.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace quorvane_desktop;
namespace fs = std::filesystem;

namespace {

// Built once per process, named by the process id so that fuzzing processes running side by side
// each get their own folder, with a nested page and a name holding a space.
const fs::path& app_root()
{
    static const fs::path root = [] {
        fs::path made = fs::temp_directory_path() / ("qv-fuzz-site-" + std::to_string(::getpid()));
        fs::create_directories(made / "sub");
        for (const char* name : { "index.html", "sub/page.html", "a b.txt" })
            std::ofstream(made / name) << "x";
        // Canonical form resolves any symlink in the temp path, so the prefix test below compares
        // two paths spelled the same way.
        return fs::canonical(made);
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    auto file = protocol::resolve_site_file(app_root(), path);
    if (file) {
        // Resolves ".." and symlinks even for a file that does not exist, so an escape through
        // either one shows up as a path outside the root.
        const std::string resolved = fs::weakly_canonical(*file).string();
        // Without the trailing slash, a sibling folder whose name starts with the root's name
        // would pass the prefix test.
        const std::string root = app_root().string() + "/";
        if (resolved.compare(0, root.size(), root) != 0)
            std::abort();
        (void)protocol::content_type_for(*file);
    }
    return 0;
}
