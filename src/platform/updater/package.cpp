/*
 * Unpacks an update package, a gzip-compressed tar, into a fresh folder with libarchive, which is
 * loaded on first use into one shared table of functions. Each entry is described as a
 * PackageEntry and passed to check_entry before libarchive writes it under the folder. After the
 * last entry, links_stay_inside resolves every symlink on disk, and sync_tree syncs the files
 * before the folders that hold them. Any failure returns at once, with a description that names
 * the entry where there is one.
 */
#include "platform/updater/package.h"

#include "platform/base/shared_library.h"
#include "platform/base/unique_fd.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace quorvane_desktop::platform::updater {

namespace fs = std::filesystem;

namespace {

// The components of a relative archive path; "." components and empty ones (from "//" or a trailing "/") dropped.
std::vector<std::string_view> components(std::string_view path)
{
    // "a//./b/" gives "a" and "b"; ".." is kept, so that check_entry can refuse it.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// libarchive is loaded with the first package, not with the program: only an update's install unpacks one.
struct Archive {
    decltype(&archive_read_free) read_free;
    decltype(&archive_write_free) write_free;
    decltype(&archive_error_string) error_string;
    decltype(&archive_errno) errno_of;
    decltype(&archive_entry_hardlink) entry_hardlink;
    decltype(&archive_entry_filetype) entry_filetype;
    decltype(&archive_read_new) read_new;
    decltype(&archive_write_disk_new) write_disk_new;
    decltype(&archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&archive_read_support_format_tar) read_support_format_tar;
    decltype(&archive_write_disk_set_options) write_disk_set_options;
    decltype(&archive_read_open_fd) read_open_fd;
    decltype(&archive_read_next_header) read_next_header;
    decltype(&archive_entry_pathname) entry_pathname;
    decltype(&archive_entry_symlink) entry_symlink;
    decltype(&archive_entry_set_pathname) entry_set_pathname;
    decltype(&archive_write_header) write_header;
    decltype(&archive_entry_size) entry_size;
    decltype(&archive_read_data_block) read_data_block;
    decltype(&archive_write_data_block) write_data_block;
    decltype(&archive_write_finish_entry) write_finish_entry;
    decltype(&archive_write_close) write_close;
};

const Archive& libarchive()
{
    // A function-local static is initialized once, on the first call, even when threads race for
    // it; every later call gets the same table.
    static const Archive loaded = [] {
        const SharedLibrary library("the update package could not be unpacked", "libarchive", { "libarchive.so.13" });
        Archive functions {};
        bind(library, functions.read_free, "archive_read_free");
        bind(library, functions.write_free, "archive_write_free");
        bind(library, functions.error_string, "archive_error_string");
        bind(library, functions.errno_of, "archive_errno");
        bind(library, functions.entry_hardlink, "archive_entry_hardlink");
        bind(library, functions.entry_filetype, "archive_entry_filetype");
        bind(library, functions.read_new, "archive_read_new");
        bind(library, functions.write_disk_new, "archive_write_disk_new");
        bind(library, functions.read_support_filter_gzip, "archive_read_support_filter_gzip");
        bind(library, functions.read_support_format_tar, "archive_read_support_format_tar");
        bind(library, functions.write_disk_set_options, "archive_write_disk_set_options");
        bind(library, functions.read_open_fd, "archive_read_open_fd");
        bind(library, functions.read_next_header, "archive_read_next_header");
        bind(library, functions.entry_pathname, "archive_entry_pathname");
        bind(library, functions.entry_symlink, "archive_entry_symlink");
        bind(library, functions.entry_set_pathname, "archive_entry_set_pathname");
        bind(library, functions.write_header, "archive_write_header");
        bind(library, functions.entry_size, "archive_entry_size");
        bind(library, functions.read_data_block, "archive_read_data_block");
        bind(library, functions.write_data_block, "archive_write_data_block");
        bind(library, functions.write_finish_entry, "archive_write_finish_entry");
        bind(library, functions.write_close, "archive_write_close");
        return functions;
    }();
    return loaded;
}

// These let unique_ptr free the reader and the writer on every early return in extract_package.
struct ReadDeleter {
    void operator()(archive* a) const { libarchive().read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { libarchive().write_free(a); }
};

std::string archive_text(archive* a)
{
    const char* text = libarchive().error_string(a);
    // libarchive may have no text for the last error, and a fixed description stands in.
    return text ? text : "the package cannot be read";
}

// A write that failed for want of room says so in the system's words; libarchive's own text ("Write failed") does not.
std::string write_text(archive* writer)
{
    const int error = libarchive().errno_of(writer);
    if (error == ENOSPC || error == EDQUOT)
        return std::strerror(error);
    return archive_text(writer);
}

EntryKind kind_of(archive_entry* entry)
{
    // A hard link is told first, whatever file type its entry carries.
    if (libarchive().entry_hardlink(entry))
        return EntryKind::hardlink;
    switch (libarchive().entry_filetype(entry)) {
    case AE_IFREG:
        return EntryKind::file;
    case AE_IFDIR:
        return EntryKind::folder;
    case AE_IFLNK:
        return EntryKind::symlink;
    default:
        return EntryKind::special;
    }
}

// Each link's target is checked alone as its entry comes, but one link may lead through another ("top" to the tree's
// top, then "out" to "top/.."), so once every entry is written each link is resolved on disk.
Result<void> links_stay_inside(const fs::path& root)
{
    std::error_code error;
    // The loop stops at the first error, and that error is reported after the loop.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_symlink(error))
            continue;
        const std::string named = "the package entry \"" + it->path().lexically_relative(root).string() + "\"";
        // weakly_canonical follows every link on the way, so a chain of links ends at its real
        // target.
        const fs::path target = fs::weakly_canonical(it->path(), error);
        if (error)
            return failure(named + " is a link that cannot be resolved: " + error.message());
        // The paths are compared by component, not by character. With root /tmp/u, a target
        // /tmp/uv differs in its last component and is refused, as is /tmp, which is shorter than
        // root. This holds only when root is itself canonical.
        if (std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first != root.end())
            return failure(named + " is a link that leads out of the tree");
    }
    if (error)
        return failure("cannot read " + root.string() + ": " + error.message());
    return {};
}

Result<void> sync_path(const fs::path& path, int flags)
{
    // O_NOFOLLOW keeps a link at path from being opened through. The errno reported comes from
    // whichever of open or fsync failed.
    UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0)
        return failure("cannot sync " + path.string() + ": " + std::strerror(errno));
    return {};
}

} // namespace

Result<void> check_entry(const PackageEntry& entry)
{
    const std::string named = "the package entry \"" + entry.path + "\"";
    // Absolute names are refused first, because components would drop the leading slash without a
    // trace.
    if (entry.path.starts_with('/'))
        return failure(named + " has an absolute path");
    const auto parts = components(entry.path);
    for (auto part : parts) {
        // Any ".." is refused, even one that comes back inside, as in "a/../b".
        if (part == "..")
            return failure(named + " leads out of the tree with \"..\"");
    }
    // "." or "./" has no components. Such an entry is accepted only as a folder, which
    // extract_package then skips.
    if (parts.empty() && entry.kind != EntryKind::folder)
        return failure(named + " has no name");
    switch (entry.kind) {
    case EntryKind::file:
    case EntryKind::folder:
        return {};
    case EntryKind::hardlink:
        return failure(named + " is a hard link");
    case EntryKind::special:
        return failure(named + " is a device, pipe or socket");
    case EntryKind::symlink:
        break;
    }
    if (entry.link_target.empty() || entry.link_target.starts_with('/'))
        return failure(named + " is a link that leads out of the tree");
    // Walk from the link's own folder: the link may climb only as far as the tree's top.
    std::size_t depth = parts.size() - 1;
    // Each plain component steps one folder down and each ".." one up. For "a/b/l" depth starts at
    // 1: "../x" stays inside, but "../../x" fails on its second "..", because depth is 0 by then.
    // A symlink always has at least one component here, so the starting subtraction cannot wrap.
    for (auto part : components(entry.link_target)) {
        if (part != "..") {
            ++depth;
            continue;
        }
        if (depth == 0)
            return failure(named + " is a link that leads out of the tree");
        --depth;
    }
    return {};
}

Result<void> extract_package(int fd, const fs::path& into)
{
    std::unique_ptr<archive, ReadDeleter> reader(libarchive().read_new());
    std::unique_ptr<archive, WriteDeleter> writer(libarchive().write_disk_new());
    if (!reader || !writer)
        return failure("out of memory");
    // Only the gzip filter and the tar format are enabled, so other archive forms are not read.
    libarchive().read_support_filter_gzip(reader.get());
    libarchive().read_support_format_tar(reader.get());
    // Entry names are joined to the fresh folder's real path below, after check_entry refused absolute names, so the
    // guard against absolute paths would refuse every entry; the other two guard each write as it happens.
    libarchive().write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // The package is read in 64 KiB blocks, straight from the descriptor's current position.
    if (libarchive().read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK)
        return failure(archive_text(reader.get()));

    bool any = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = libarchive().read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        if (next != ARCHIVE_OK)
            return failure(archive_text(reader.get()));
        PackageEntry described;
        const char* name = libarchive().entry_pathname(entry);
        // A missing name becomes empty, which check_entry refuses unless the entry is a folder.
        described.path = name ? name : "";
        described.kind = kind_of(entry);
        if (const char* target = libarchive().entry_symlink(entry))
            described.link_target = target;
        // The entry is checked before anything of it is written. A refused entry writes nothing of
        // its own, but the entries before it stay on disk.
        QV_TRY(check_entry(described));
        const auto parts = components(described.path);
        // Entries that name only the top folder have nothing to write and do not count toward any.
        if (parts.empty())
            continue;
        fs::path target = into;
        for (auto part : parts)
            target /= std::string(part);
        // The entry's name is replaced by its cleaned path under into, so libarchive writes
        // exactly there.
        libarchive().entry_set_pathname(entry, target.c_str());
        if (libarchive().write_header(writer.get(), entry) != ARCHIVE_OK)
            return failure(described.path + ": " + write_text(writer.get()));
        // Only regular files with content carry data blocks; folders, links and empty files need
        // only their header.
        if (described.kind == EntryKind::file && libarchive().entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = libarchive().read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK)
                    return failure(described.path + ": " + archive_text(reader.get()));
                // Each block goes to the offset it was read at.
                if (libarchive().write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return failure(described.path + ": " + write_text(writer.get()));
            }
        }
        // Ending the entry can fail too, as on a full disk, and that failure is reported under the
        // entry's name.
        if (libarchive().write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failure(described.path + ": " + write_text(writer.get()));
        any = true;
    }
    if (libarchive().write_close(writer.get()) != ARCHIVE_OK)
        return failure(write_text(writer.get()));
    // A package whose entries all name the top folder is refused here as empty.
    if (!any)
        return failure("the package is empty");
    // Links are resolved only once every entry exists, to catch chains that check_entry cannot see
    // one entry at a time.
    QV_TRY(links_stay_inside(into));
    return sync_tree(into);
}

Result<void> sync_tree(const fs::path& root)
{
    std::error_code error;
    // root goes in first, so that when the list is read backwards it is synced last.
    std::vector<fs::path> folders { root };
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // symlink_status is used rather than status, so links are neither followed nor synced;
        // pipes and other kinds are skipped as well.
        const auto status = it->symlink_status(error);
        if (error)
            break;
        if (fs::is_directory(status))
            folders.push_back(it->path());
        else if (fs::is_regular_file(status))
            QV_TRY(sync_path(it->path(), 0));
    }
    if (error)
        return failure("cannot sync " + root.string() + ": " + error.message());
    // Folders last, so that each holds its synced entries.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        QV_TRY(sync_path(*it, O_DIRECTORY));
    return {};
}

} // namespace quorvane_desktop::platform::updater
