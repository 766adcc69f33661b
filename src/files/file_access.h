#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_desktop::files {

using platform::UniqueFd;

// A granted path as the file commands use it: the text the page sent, and how many of its leading bytes name
// the granted folder that covers it. The rest of a path reached through a granted folder is resolved beneath
// that folder's descriptor only, so no link, not even one swapped in between a check and its use, leads out of
// it. A path granted as itself (folder_length 0) is opened as named, links included, since the person may
// have chosen a link.
struct GrantedPath {
    std::string path;
    std::size_t folder_length = 0;
    // For a file granted by its own path: whether a link in its place may be followed. Only a file that was a link
    // when it was granted (the person chose the link) may be; one swapped for a link later is refused.
    bool follow_link = true;
};

// Opens a granted path with the open flags (O_CLOEXEC is added). A link beneath a granted folder that leads
// out of it gives the not_allowed text, as the path it reaches was never granted.
Result<UniqueFd> open_granted(const GrantedPath& granted, int flags);

// A regular file opened for reading; size is its size when it was opened.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// The page text of an input/output error: "not_found: " or "permission_denied: " before the system's
// message, which is always the untranslated C-locale text followed by " (os error N)".
std::string io_error_for_page(int errno_value);

// The target path of a write from the percent-encoded "x-qv-path" header; every refusal is "missing path".
Result<std::string> decode_path_header(std::optional<std::string_view> value);

// Opens a regular file for reading without blocking, following symbolic links. A folder is refused with the
// is-a-directory error; a pipe, a socket or a device with "No such device or address (os error 6)".
Result<OpenedFile> open_for_read(const std::string& path);
Result<OpenedFile> open_for_read(const GrantedPath& granted);

// Reads from the descriptor's current offset to its end, as platform::read_to_end does, with a failure in the page's
// words; size_hint only sizes the first buffer.
Result<std::string> read_rest_for_page(int fd, std::uint64_t size_hint = 0);

Result<std::string> read_whole_file(const std::string& path);

// Writes every byte, retrying interrupted calls; a call that writes nothing fails with
// "failed to write whole buffer".
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Replaces the file at path with the bytes through a new temporary file in the same folder, named
// ".{name}.qv-{pid}-{nanos}.tmp", which is synced, renamed over path, and followed by a sync of the folder
// so that a save reported as done survives a power cut. The second form takes the nanosecond part of the
// name instead of reading the clock.
Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);
Result<void> write_file_atomically(const GrantedPath& granted, std::span<const std::uint8_t> bytes);
Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, std::uint32_t nanos);
Result<void> write_file_atomically(
    const GrantedPath& granted, std::span<const std::uint8_t> bytes, std::uint32_t nanos);

// The bytes of a write, and where they come from: a descriptor whose first bytes.size() bytes are these very bytes
// and cannot change (a sealed memory file), or -1. With a descriptor the system copies from it into the new file,
// which is much faster than writing from a mapping of it; the mapping is used only where the system cannot.
struct WriteContent {
    std::span<const std::uint8_t> bytes;
    int same_bytes_fd = -1;
};
Result<void> write_file_atomically(const GrantedPath& granted, const WriteContent& content);
Result<void> write_file_atomically(const GrantedPath& granted, const WriteContent& content, std::uint32_t nanos);

// {"size":S,"mtime":M} for a regular file (symbolic links followed), "null" for anything else and for every
// failure. M is in milliseconds, or null for a time before 1970.
std::string stat_json(const std::string& path);
std::string stat_json(const GrantedPath& granted);

// The folder's entries as a compact JSON array of {"name":N,"dir":D}: folders first, then by the full
// Unicode lower-case form of the name compared as bytes, keeping the folder read's order among equals.
Result<std::string> list_dir_json(const std::string& path);
Result<std::string> list_dir_json(const GrantedPath& granted);

// Whether a folder read's entry counts as a folder: by its type when the read tells it, else by examining
// the entry without following a symbolic link. A link is never a folder.
bool listed_as_folder(int dir_fd, const char* name, unsigned char d_type);

// The full, locale-independent Unicode lower-case mapping of valid UTF-8 text, including the
// unconditional special casing ("İ" becomes "i" and a combining dot) and the final-sigma rule.
std::string full_lower_case(std::string_view text);

// The path's folder and file name, read lexically as the file commands read them: trailing "/" and "."
// components are ignored; "/" has neither, a path ending in ".." has no file name.
std::optional<std::string_view> parent_folder(std::string_view path);
std::optional<std::string_view> file_name(std::string_view path);

} // namespace quorvane_desktop::files
