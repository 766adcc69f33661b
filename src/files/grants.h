#pragma once

#include "files/file_access.h"
#include "platform/base/result.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::files {

// The record of "grants.json": the granted files and folders, newest first.
struct GrantList {
    std::vector<std::string> files;
    std::vector<std::string> dirs;

    bool operator==(const GrantList&) const = default;
};

inline constexpr std::size_t max_granted_files = 1000;
inline constexpr std::size_t max_granted_dirs = 100;

inline constexpr std::string_view not_allowed_text
    = "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// The allow-list of the files and folders that the person handed to the shell. Memory is authoritative;
// "grants.json" only follows it and is rewritten, under the lock, after every grant.
class Grants {
public:
    static constexpr std::string_view type_name = "quorvane_desktop::files::Grants";

    Grants(std::optional<std::filesystem::path> grants_path, GrantList list);

    const std::optional<std::filesystem::path>& grants_path() const { return m_grants_path; }
    GrantList list() const;

private:
    friend void grant_file(Grants&, std::string_view path);
    friend void grant_folder(Grants&, std::string_view path);
    friend void refresh_file_grant(Grants&, std::string_view path);
    friend void grant_opened_files(Grants&, std::span<const std::string> paths);
    friend bool is_granted(const Grants&, std::string_view path);
    friend Result<GrantedPath> require_granted_path(const Grants&, std::string_view path);

    // How a key is covered: by a file entry of its own, or by the outermost folder entry above it.
    struct Cover {
        bool file = false;
        std::optional<std::string> folder;
        bool follow_link = true;
    };

    void grant(std::string_view path, std::vector<std::string> GrantList::*entries, std::size_t cap,
        std::optional<bool> was_link = std::nullopt);
    // Puts key first in entries under the caller's lock, without saving.
    void insert_locked(
        std::string key, std::vector<std::string> GrantList::*entries, std::size_t cap, std::optional<bool> was_link);
    std::optional<Cover> cover(const std::string& key) const;
    void save_grants(const GrantList& list) const;

    std::optional<std::filesystem::path> m_grants_path;
    mutable std::mutex m_mutex;
    GrantList m_list;
    // Whether each file granted while the shell runs was a link when it was granted. Files of "grants.json" from
    // an earlier run have no record and are opened as before, links followed.
    std::map<std::string, bool, std::less<>> m_file_was_link;
};

// Reads "grants.json" from the application's per-user data folder; without the folder, or with a file that
// is missing, unreadable or malformed, the lists start empty and nothing is said.
std::unique_ptr<Grants> build_grants_state(std::optional<std::filesystem::path> data_dir);

// The key a path is granted and tested under, or none for a path that is relative, has a ".." component or
// is only separators. Paths are bytes; the key is their lossy UTF-8 text without trailing "/" and "\".
std::optional<std::string> normalize_grant_path(std::string_view path);

void grant_file(Grants&, std::string_view path);
void grant_folder(Grants&, std::string_view path);

// Grants a file the person opened; a file with the extension "qvsheets" (any letter case) brings its folder.
void grant_opened_file(Grants&, std::string_view path);
// Grants each path as grant_opened_file does, in order, and rewrites "grants.json" once for them all: thousands of
// files handed over at once must not cost thousands of synced rewrites.
void grant_opened_files(Grants&, std::span<const std::string> paths);

// A file handed on to another window of the app: its own grant, when it has one, moves to the front as at any
// grant, keeping what was recorded of it. A path covered by its folder stays so, and a "qvsheets" file brings
// nothing more: handing on widens nothing.
void refresh_file_grant(Grants&, std::string_view path);

bool is_granted(const Grants&, std::string_view path);

// The path itself when granted, else the not_allowed text.
Result<std::string> require_granted(const Grants&, std::string_view path);

// The path with the granted folder it is to be resolved beneath (none when it is granted as itself), else the
// not_allowed text.
Result<GrantedPath> require_granted_path(const Grants&, std::string_view path);

// "grants.json" as read (an object with "files" and "dirs", or a two-element array) and as written.
std::optional<GrantList> parse_grants(std::string_view text);
std::string serialize_grants(const GrantList&);

// A compact JSON array of the texts, with standard escaping.
std::string json_string_array(const std::vector<std::string>& texts);

} // namespace quorvane_desktop::files
