#include "files/file_access.h"

#include "files/grants.h"
#include "platform/base/mapping.h"
#include "platform/base/percent.h"
#include "platform/fs/read_file.h"
#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <iterator>
#include <limits>
#include <linux/openat2.h>
#include <locale.h>
#include <memory>
#include <new>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::files {

namespace json = platform::json;

namespace {

constexpr std::string_view nul_in_path_text = "file name contained an unexpected NUL byte";

template <class Call> auto retry_on_eintr(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// The system cuts a path at its first NUL byte, which would make it name another file than the one granted.
bool has_nul(std::string_view path)
{
    return path.find('\0') != std::string_view::npos;
}

// The messages are taken from the C locale so that the texts the page sees do not depend on the
// person's language settings.
std::string os_error_text(int errno_value)
{
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t {});
    std::string text = c_locale ? ::strerror_l(errno_value, c_locale) : "Unknown error";
    return text + " (os error " + std::to_string(errno_value) + ")";
}

std::string_view trim_end(std::string_view path)
{
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        if (!path.ends_with("/."))
            return path;
        path.remove_suffix(1);
    }
}

struct LastComponent {
    std::string_view before;
    std::string_view name;
};

std::optional<LastComponent> last_component(std::string_view path)
{
    path = trim_end(path);
    if (path.empty() || path == "/")
        return std::nullopt;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return LastComponent { {}, path };
    return LastComponent { slash == 0 ? path.substr(0, 1) : trim_end(path.substr(0, slash)), path.substr(slash + 1) };
}

std::uint32_t clock_nanos()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec < 0 ? 0 : static_cast<std::uint32_t>(now.tv_nsec);
}

std::string millis_json(const timespec& time)
{
    if (time.tv_sec < 0 || time.tv_nsec < 0 || time.tv_nsec >= 1'000'000'000)
        return "null";
    // Seconds times 1,000 overflows 64 bits for far-future times; the sum is rounded to a double only once.
    __extension__ using Wide = unsigned __int128;
    const Wide millis = static_cast<Wide>(time.tv_sec) * 1000 + static_cast<Wide>(time.tv_nsec) / 1'000'000;
    // Fixed notation: the shortest form overall would write a round time such as 1,000,000 as "1e+06".
    char buffer[64];
    const auto end = std::to_chars(buffer, std::end(buffer), static_cast<double>(millis), std::chars_format::fixed).ptr;
    std::string text(buffer, end);
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

bool is_case_ignorable(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        break;
    }
    // The word-break classes MidLetter, MidNumLet and Single_Quote.
    static constexpr std::array<gunichar, 17> joiners { 0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018,
        0x2019, 0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A };
    return std::ranges::find(joiners, c) != joiners.end();
}

bool is_cased(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
        return true;
    default:
        break;
    }
    // Cased characters of other categories; the case-ignorable ones among them never reach this test.
    return c == 0x00AA || c == 0x00BA || (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B6 && c <= 0x24E9)
        || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189);
}

// GLib lowers letters only, so the Roman numerals and circled letters are mapped here.
gunichar simple_lower(gunichar c)
{
    if (c >= 0x2160 && c <= 0x216F)
        return c + 0x10;
    if (c >= 0x24B6 && c <= 0x24CF)
        return c + 0x1A;
    return g_unichar_tolower(c);
}

// A capital sigma is word-final when a cased character precedes it and none follows it, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(const std::vector<gunichar>& chars, std::size_t at)
{
    const auto before = std::find_if_not(
        chars.rbegin() + static_cast<std::ptrdiff_t>(chars.size() - at), chars.rend(), is_case_ignorable);
    if (before == chars.rend() || !is_cased(*before))
        return false;
    const auto after
        = std::find_if_not(chars.begin() + static_cast<std::ptrdiff_t>(at + 1), chars.end(), is_case_ignorable);
    return after == chars.end() || !is_cased(*after);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Writes every byte and asks the system to start writing each piece to the disk as soon as it is copied, so that
// the disk works while the rest is still being copied and the fsync that follows has less left to wait for. The
// request is only a hint: the fsync alone makes the bytes durable.
constexpr std::size_t writeback_piece = std::size_t { 8 } * 1024 * 1024;

void start_writeback(int fd, std::size_t offset, std::size_t size)
{
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

// Writes every byte from the descriptor's position, which stands at file_offset, and asks the system to start
// writing each piece to the disk as soon as it is copied, so that the disk works while the rest is still being
// copied and the fsync that follows has less left to wait for. The request is only a hint: the fsync alone makes
// the bytes durable.
Result<void> write_with_early_writeback(int fd, std::span<const std::uint8_t> bytes, std::size_t file_offset)
{
    for (std::size_t offset = 0; offset < bytes.size(); offset += writeback_piece) {
        const auto part = bytes.subspan(offset, std::min(writeback_piece, bytes.size() - offset));
        if (auto written = write_all(fd, part); !written)
            return written;
        if (part.size() == writeback_piece)
            start_writeback(fd, file_offset + offset, part.size());
    }
    return {};
}

// Copies the first size bytes of source into fd inside the system, piece by piece with the same early writeback.
// Gives how many bytes it copied before the system refused to copy between these two files (then the caller
// writes the rest itself), or the page error of a failing copy.
Result<std::size_t> copy_with_early_writeback(int fd, int source, std::size_t size)
{
    off_t from = 0;
    while (static_cast<std::size_t>(from) < size) {
        const std::size_t piece_end
            = std::min((static_cast<std::size_t>(from) / writeback_piece + 1) * writeback_piece, size);
        const ssize_t copied
            = retry_on_eintr([&] { return ::sendfile(fd, source, &from, piece_end - static_cast<std::size_t>(from)); });
        if (copied < 0 && (errno == EINVAL || errno == ENOSYS))
            break;
        if (copied < 0)
            return failure(io_error_for_page(errno));
        if (copied == 0)
            return failure("failed to write whole buffer");
        if (static_cast<std::size_t>(from) == piece_end && piece_end % writeback_piece == 0)
            start_writeback(fd, piece_end - writeback_piece, writeback_piece);
    }
    return static_cast<std::size_t>(from);
}

Result<void> write_content(int fd, const WriteContent& content)
{
    if (content.same_bytes_fd < 0)
        return write_with_early_writeback(fd, content.bytes, 0);
    QV_TRY_ASSIGN(const std::size_t copied, copy_with_early_writeback(fd, content.same_bytes_fd, content.bytes.size()));
    const auto rest = content.bytes.subspan(copied);
    // The rest is read through the mapping of the descriptor, which is fresh in this process: without this, it
    // takes a page fault for every 4 KiB, which costs more than the copy itself on a virtual machine.
    platform::populate_for_reading(rest);
    return write_with_early_writeback(fd, rest, copied);
}

// A file system that cannot sync folders at all (EINVAL) keeps its renames durable in its own way.
Result<void> sync_folder(int folder_fd)
{
    if (retry_on_eintr([&] { return ::fsync(folder_fd); }) != 0 && errno != EINVAL && errno != ENOTSUP)
        return failure(io_error_for_page(errno));
    return {};
}

// ".{name}.qv-{pid}-{nanos}.tmp", with the name cut short (at a character's start) where the whole would be longer
// than a file system allows a name to be, so that every name that can exist can also be saved.
std::string temporary_name(std::string_view name, std::uint32_t nanos, long pid = ::getpid())
{
    const std::string suffix = ".qv-" + std::to_string(pid) + "-" + std::to_string(nanos) + ".tmp";
    std::string text = platform::lossy_utf8(name);
    constexpr std::size_t longest_name = NAME_MAX;
    if (1 + text.size() + suffix.size() > longest_name) {
        std::size_t keep = longest_name - 1 - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
        text.resize(keep);
    }
    return "." + text + suffix;
}

// A decimal number as temporary names write it: digits only, no leading zero, at most max.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max)
{
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

struct TemporaryOwner {
    long pid;
    std::uint32_t nanos;
};

// The process and nanosecond part of entry when it is exactly the name a save of target_name makes, none otherwise.
std::optional<TemporaryOwner> temporary_of(std::string_view entry, std::string_view target_name)
{
    const auto mark = entry.rfind(".qv-");
    if (!entry.starts_with('.') || !entry.ends_with(".tmp") || mark == std::string_view::npos)
        return std::nullopt;
    const std::string_view numbers = entry.substr(mark + 4, entry.size() - mark - 8);
    const auto dash = numbers.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto pid = plain_decimal(numbers.substr(0, dash), std::numeric_limits<pid_t>::max());
    const auto nanos = plain_decimal(numbers.substr(dash + 1), 999'999'999);
    if (!pid || *pid == 0 || !nanos)
        return std::nullopt;
    const TemporaryOwner owner { static_cast<long>(*pid), static_cast<std::uint32_t>(*nanos) };
    if (temporary_name(target_name, owner.nanos, owner.pid) != entry)
        return std::nullopt;
    return owner;
}

// A process that cannot be signalled for want of permission still runs.
bool process_is_gone(long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the file at name when it is the temporary file of a save that stopped half-way. A save holds an exclusive
// lock on its temporary file from its creation to its rename, which the system lets go when the saving process ends
// however it ends; the file must also be a regular file of this user whose name's process is gone. One of this very
// process is always left alone: it is a save running now (or, after the process id came round again, one of an
// earlier process that a later save will find). A file that fails any of these is left alone.
void remove_if_stale(int folder_fd, const std::string& name, const TemporaryOwner& owner)
{
    if (owner.pid == ::getpid() || !process_is_gone(owner.pid))
        return;
    const UniqueFd fd(retry_on_eintr(
        [&] { return ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    struct stat info { };
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return;
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0)
        return;
    // The name must still lead to the very file that was tested.
    struct stat named { };
    if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != info.st_dev
        || named.st_ino != info.st_ino)
        return;
    (void)::unlinkat(folder_fd, name.c_str(), 0);
}

// Removes what earlier saves of target_name left in the folder when they were stopped before their rename, such as
// by a kill or a power cut. Only names of exactly the form a save of this target makes are looked at.
void remove_stale_temporaries(int folder_fd, std::string_view target_name)
{
    const int listing_fd
        = retry_on_eintr([&] { return ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
    if (listing_fd < 0)
        return;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
    if (!dir) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::pair<std::string, TemporaryOwner>> found;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (const auto owner = temporary_of(entry->d_name, target_name))
            found.emplace_back(entry->d_name, *owner);
    }
    for (const auto& [name, owner] : found)
        remove_if_stale(folder_fd, name, owner);
}

// How a replaced file's permissions carry over to the file that replaces it: its owner and group where this
// process may give them, and its permission bits, but only those that widen nothing. Without the group, the group's
// bits go too, since they would then grant this user's group what only the file's group had. Bits beyond the
// permissions (set-user-ID and the like) are never carried over, as the system drops them on a write too.
void carry_over_permissions(int fd, const struct stat& replaced)
{
    struct stat made { };
    if (::fstat(fd, &made) != 0)
        return;
    if (made.st_uid != replaced.st_uid || made.st_gid != replaced.st_gid) {
        if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
        if (::fstat(fd, &made) != 0)
            return;
    }
    mode_t mode = replaced.st_mode & 0777;
    if (made.st_gid != replaced.st_gid)
        mode &= ~static_cast<mode_t>(S_IRWXG);
    (void)::fchmod(fd, mode);
}

long open_with(int folder_fd, const std::string& rest, int flags, std::uint64_t resolve)
{
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    // The system gives up with EAGAIN when a rename elsewhere raced the walk; that is worth a few more tries.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder_fd, rest.c_str(), &how, sizeof how);
        if (fd >= 0 || !(errno == EINTR || (errno == EAGAIN && attempt < 16)))
            return fd;
    }
}

// Where an opened descriptor is now, as the system names it; none for a file that was removed.
std::optional<std::string> opened_path(int fd)
{
    std::array<char, PATH_MAX + 1> buffer {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/')
        return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    if (path.ends_with(" (deleted)"))
        return std::nullopt;
    return path;
}

bool lies_beneath(int folder_fd, int fd)
{
    const auto folder = opened_path(folder_fd);
    const auto file = opened_path(fd);
    if (!folder || !file)
        return false;
    return *folder == "/" || *file == *folder || file->starts_with(*folder + "/");
}

// A walk that leaves the folder on its way, as an absolute link does even when it names a file of the same folder:
// the links are followed, and the file they lead to counts only when it is beneath the folder. That is decided on
// the opened descriptor, not on a text that could change in between. Only a plain open for reading, or of the path
// itself, may take this way: opening to create or truncate would act on the file before it could be tested.
Result<UniqueFd> open_beneath_through_links(int folder_fd, const std::string& rest, int flags)
{
    const int access = flags & O_ACCMODE;
    if ((flags & (O_CREAT | O_TRUNC)) || (access != O_RDONLY && !(flags & O_PATH)))
        return failure(std::string(not_allowed_text));
    const long found = open_with(folder_fd, rest, O_PATH | (flags & (O_DIRECTORY | O_NOFOLLOW)), RESOLVE_NO_MAGICLINKS);
    if (found < 0)
        return failure(errno == ELOOP ? std::string(not_allowed_text) : io_error_for_page(errno));
    UniqueFd path_fd(static_cast<int>(found));
    if (!lies_beneath(folder_fd, path_fd.get()))
        return failure(std::string(not_allowed_text));
    if (flags & O_PATH)
        return path_fd;
    // Reopening the descriptor reaches the very file that was tested, whatever happened to the names since.
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd.get());
    UniqueFd fd(retry_on_eintr([&] { return ::open(self.c_str(), flags | O_CLOEXEC); }));
    if (!fd)
        return failure(io_error_for_page(errno));
    return fd;
}

Result<UniqueFd> open_beneath(int folder_fd, const std::string& rest, int flags)
{
    const long fd = open_with(folder_fd, rest, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0)
        return UniqueFd(static_cast<int>(fd));
    if (errno == EXDEV)
        return open_beneath_through_links(folder_fd, rest, flags);
    return failure(io_error_for_page(errno));
}

// The folder a write goes into, opened so that it can be synced after the rename where the system lets it be
// read; a folder that can be written and searched but not listed is still written into.
struct WriteFolder {
    UniqueFd fd;
    bool syncable = false;
};

Result<WriteFolder> open_write_folder(const GrantedPath& folder)
{
    auto readable = open_granted(folder, O_RDONLY | O_DIRECTORY);
    if (readable)
        return WriteFolder { std::move(*readable), true };
    if (readable.error() != io_error_for_page(EACCES))
        return failure(readable.error());
    QV_TRY_ASSIGN(auto fd, open_granted(folder, O_PATH | O_DIRECTORY));
    return WriteFolder { std::move(fd), false };
}

} // namespace

std::string io_error_for_page(int errno_value)
{
    std::string text = os_error_text(errno_value);
    if (errno_value == ENOENT)
        return "not_found: " + text;
    if (errno_value == EACCES || errno_value == EPERM)
        return "permission_denied: " + text;
    return text;
}

Result<std::string> decode_path_header(std::optional<std::string_view> value)
{
    const auto missing = [] { return failure("missing path"); };
    if (!value || std::ranges::any_of(*value, [](char c) { return c != '\t' && (c < 32 || c > 126); }))
        return missing();
    auto path = platform::percent_decode(*value);
    if (!path || !platform::is_valid_utf8(*path))
        return missing();
    return std::move(*path);
}

Result<UniqueFd> open_granted(const GrantedPath& granted, int flags)
{
    const std::string& path = granted.path;
    if (has_nul(path))
        return failure(std::string(nul_in_path_text));
    if (granted.folder_length == 0 || granted.folder_length > path.size()) {
        const int no_follow = granted.follow_link ? 0 : O_NOFOLLOW;
        UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), flags | no_follow | O_CLOEXEC); }));
        if (!fd && errno == ELOOP && !granted.follow_link)
            return failure(std::string(not_allowed_text));
        if (!fd)
            return failure(io_error_for_page(errno));
        // A path opened as itself (O_PATH) is the link when it is one: what it names was never granted.
        struct stat info { };
        if (!granted.follow_link && (flags & O_PATH) && ::fstat(fd.get(), &info) == 0 && S_ISLNK(info.st_mode))
            return failure(std::string(not_allowed_text));
        return fd;
    }
    const std::string folder = path.substr(0, granted.folder_length);
    const UniqueFd folder_fd(retry_on_eintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder_fd)
        return failure(io_error_for_page(errno));
    std::string_view rest = std::string_view(path).substr(granted.folder_length);
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    return open_beneath(folder_fd.get(), rest.empty() ? std::string(".") : std::string(rest), flags);
}

Result<OpenedFile> open_for_read(const std::string& path)
{
    return open_for_read(GrantedPath { path });
}

Result<OpenedFile> open_for_read(const GrantedPath& granted)
{
    // Without blocking: a pipe would otherwise hold the open until a writer comes, which may be never.
    QV_TRY_ASSIGN(UniqueFd fd, open_granted(granted, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return failure(io_error_for_page(errno));
    if (S_ISDIR(info.st_mode))
        return failure(io_error_for_page(EISDIR));
    // Pipes, sockets and devices have no whole content to answer (a device such as /dev/zero never ends); the
    // system's own error for opening such a file for a read it cannot serve is ENXIO.
    if (!S_ISREG(info.st_mode))
        return failure(io_error_for_page(ENXIO));
    return OpenedFile { std::move(fd), static_cast<std::uint64_t>(info.st_size) };
}

Result<std::string> read_rest_for_page(int fd, std::uint64_t size_hint)
{
    auto bytes = platform::read_to_end(fd, size_hint);
    if (!bytes)
        return failure(bytes.error() == ENOMEM ? std::string("out of memory") : io_error_for_page(bytes.error()));
    return std::move(*bytes);
}

Result<std::string> read_whole_file(const std::string& path)
{
    return open_for_read(path).and_then(
        [](const OpenedFile& file) { return read_rest_for_page(file.fd.get(), file.size); });
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes)
{
    const int error = platform::write_all(fd, bytes.data(), bytes.size());
    if (error == platform::wrote_nothing)
        return failure("failed to write whole buffer");
    if (error != 0)
        return failure(io_error_for_page(error));
    return {};
}

Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes)
{
    return write_file_atomically(GrantedPath { path }, bytes, clock_nanos());
}

Result<void> write_file_atomically(const GrantedPath& granted, std::span<const std::uint8_t> bytes)
{
    return write_file_atomically(granted, bytes, clock_nanos());
}

Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, std::uint32_t nanos)
{
    return write_file_atomically(GrantedPath { path }, bytes, nanos);
}

Result<void> write_file_atomically(const GrantedPath& granted, std::span<const std::uint8_t> bytes, std::uint32_t nanos)
{
    return write_file_atomically(granted, WriteContent { bytes }, nanos);
}

Result<void> write_file_atomically(const GrantedPath& granted, const WriteContent& content)
{
    return write_file_atomically(granted, content, clock_nanos());
}

Result<void> write_file_atomically(const GrantedPath& granted, const WriteContent& content, std::uint32_t nanos)
{
    const std::string_view path = granted.path;
    const auto folder = parent_folder(path);
    if (!folder)
        return failure("no folder");
    const auto name = file_name(path);
    if (!name)
        return failure("no file name");
    if (has_nul(path))
        return failure(std::string(nul_in_path_text));

    // Everything below happens relative to the folder's descriptor, opened before anything is created: a link
    // swapped into the path meanwhile can neither redirect the write nor strand the temporary file.
    // A target that is the granted folder itself is a folder, which no file can replace; its parent, which was not
    // granted, is not touched.
    if (granted.folder_length > 0 && folder->size() < granted.folder_length)
        return failure(io_error_for_page(EISDIR));
    const GrantedPath folder_path { folder->empty() ? std::string(".") : std::string(*folder), granted.folder_length };
    QV_TRY_ASSIGN(const WriteFolder target_folder, open_write_folder(folder_path));
    const int folder_fd = target_folder.fd.get();

    // The target as the path names it after its folder, trailing separators included, so that the system
    // refuses "a.txt/" as it would for the path itself.
    std::string_view target = path.substr(folder->size());
    while (target.starts_with('/'))
        target.remove_prefix(1);
    const std::string target_name(target);

    remove_stale_temporaries(folder_fd, *name);

    // A file that is replaced keeps its permissions; its temporary is made private until they are given to it, so
    // that it is never readable by more people than the file it replaces. A new file gets the usual mode.
    struct stat replaced { };
    const bool replaces_file
        = ::fstatat(folder_fd, target_name.c_str(), &replaced, 0) == 0 && S_ISREG(replaced.st_mode);

    const std::string temporary = temporary_name(*name, nanos);
    UniqueFd fd(retry_on_eintr([&] {
        return ::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
            replaces_file ? 0600 : 0666);
    }));
    if (!fd)
        return failure(io_error_for_page(errno));
    // Held until the rename, and let go by the system if this process ends before it: the mark of a running save.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);

    Result<void> written = write_content(fd.get(), content);
    if (written && replaces_file)
        carry_over_permissions(fd.get(), replaced);
    if (written && retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0)
        written = failure(io_error_for_page(errno));
    if (written && ::renameat(folder_fd, temporary.c_str(), folder_fd, target_name.c_str()) != 0)
        written = failure(io_error_for_page(errno));
    if (!written)
        ::unlinkat(folder_fd, temporary.c_str(), 0);
    fd.reset();
    if (!written)
        return written;
    // The new content is in place now; a failing folder sync still means the save may not survive a power cut.
    if (!target_folder.syncable)
        return {};
    return sync_folder(folder_fd);
}

std::string stat_json(const std::string& path)
{
    return stat_json(GrantedPath { path });
}

std::string stat_json(const GrantedPath& granted)
{
    // A descriptor that only names the file: opening it neither blocks on a pipe nor wakes a device.
    const auto fd = open_granted(granted, O_PATH);
    struct stat info { };
    if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode))
        return "null";
    return "{\"size\":" + std::to_string(static_cast<std::uint64_t>(info.st_size))
        + ",\"mtime\":" + millis_json(info.st_mtim) + "}";
}

bool listed_as_folder(int dir_fd, const char* name, unsigned char d_type)
{
    if (d_type != DT_UNKNOWN)
        return d_type == DT_DIR;
    struct stat info { };
    return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> list_dir_json(const std::string& path)
{
    return list_dir_json(GrantedPath { path });
}

Result<std::string> list_dir_json(const GrantedPath& granted)
{
    QV_TRY_ASSIGN(UniqueFd fd, open_granted(granted, O_RDONLY | O_DIRECTORY));
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir)
        return failure(io_error_for_page(errno));
    fd.release();

    struct Entry {
        std::string name;
        std::string key;
        bool dir;
    };
    std::vector<Entry> entries;
    // A failing read ends the listing like its end does; what was read so far is answered.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        std::string name = platform::lossy_utf8(raw);
        std::string key = full_lower_case(name);
        entries.push_back(
            { std::move(name), std::move(key), listed_as_folder(::dirfd(dir.get()), entry->d_name, entry->d_type) });
    }
    std::ranges::stable_sort(
        entries, [](const Entry& a, const Entry& b) { return a.dir != b.dir ? a.dir : a.key < b.key; });

    std::string listing = "[";
    for (const Entry& entry : entries) {
        if (listing.size() > 1)
            listing += ',';
        listing += "{\"name\":" + platform::json_quote(entry.name) + ",\"dir\":" + (entry.dir ? "true" : "false") + "}";
    }
    listing += ']';
    return listing;
}

std::string full_lower_case(std::string_view text)
{
    std::vector<gunichar> chars;
    chars.reserve(text.size());
    for (const char* at = text.data(); at < text.data() + text.size();) {
        const gunichar c = *at == '\0' ? 0 : g_utf8_get_char_validated(at, text.data() + text.size() - at);
        if (c == 0 || static_cast<gint32>(c) < 0) {
            chars.push_back(c == 0 ? 0 : 0xFFFD);
            ++at;
        } else {
            chars.push_back(c);
            at = g_utf8_next_char(at);
        }
    }
    std::string lower;
    lower.reserve(text.size());
    std::array<char, 6> buffer {};
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const gunichar c = chars[i];
        if (c == 0x0130) {
            lower += "i\xCC\x87";
            continue;
        }
        const gunichar mapped = c == 0x03A3 ? (is_final_sigma(chars, i) ? 0x03C2 : 0x03C3) : simple_lower(c);
        lower.append(buffer.data(), static_cast<std::size_t>(g_unichar_to_utf8(mapped, buffer.data())));
    }
    return lower;
}

std::optional<std::string_view> parent_folder(std::string_view path)
{
    const auto last = last_component(path);
    if (!last)
        return std::nullopt;
    return last->before;
}

std::optional<std::string_view> file_name(std::string_view path)
{
    const auto last = last_component(path);
    if (!last || last->name == ".." || last->name == ".")
        return std::nullopt;
    return last->name;
}

} // namespace quorvane_desktop::files
