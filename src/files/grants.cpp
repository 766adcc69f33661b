/*
 * Keeps the allow-list of granted files and folders and answers whether a path falls under it.
 * Every path first becomes a key through normalize_grant_path. Grants put that key at the front of
 * the files or dirs list under the one mutex and rewrite "grants.json". Checks go through cover,
 * which prefers a file entry of the path's own over the outermost folder above it.
 * require_granted_path then finds how many of the path's own bytes spell that folder.
 */
#include "files/grants.h"

#include "files/file_access.h"
#include "platform/fs/own_file.h"
#include "platform/json/json.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace quorvane_desktop::files {

namespace json = platform::json;

namespace {

// Compares each "/"-separated component with ".."; the loop runs up to start == size, so an empty
// last part is checked too. "/a/../b" gives true, "/a/..b" false.
bool has_parent_component(std::string_view path)
{
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// An entry is a key exactly when normalizing leaves it unchanged: "/srv" is one; "/srv/", "" and
// "srv" are not.
bool is_grant_key(const std::string& entry)
{
    return normalize_grant_path(entry) == entry;
}

// A name whose only dot comes first, such as ".qvsheets", has no extension. Only A–Z are lowered,
// so "QvSheets" matches.
bool is_qvsheets_file(std::string_view path)
{
    const auto name = file_name(path);
    if (!name)
        return false;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const std::string_view extension = name->substr(dot + 1);
    constexpr std::string_view wanted = "qvsheets";
    // Bytes outside ASCII never equal an ASCII letter, so a non-UTF-8 extension cannot match either.
    return std::ranges::equal(extension, wanted,
        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

// One item that is not a string rejects the whole list.
std::optional<std::vector<std::string>> string_array(const json::Value& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value.as_array().size());
    for (const json::Value& item : value.as_array()) {
        if (!item.is_string())
            return std::nullopt;
        texts.push_back(item.as_string());
    }
    return texts;
}

} // namespace

Grants::Grants(std::optional<std::filesystem::path> grants_path, GrantList list)
    : m_grants_path(std::move(grants_path))
    , m_list(std::move(list))
{
}

GrantList Grants::list() const
{
    const std::lock_guard lock(m_mutex);
    return m_list;
}

// A path with no key is ignored silently. The save happens while the lock is still held, so the
// files are written in the order of the changes.
void Grants::grant(
    std::string_view path, std::vector<std::string> GrantList::*entries, std::size_t cap, std::optional<bool> was_link)
{
    auto key = normalize_grant_path(path);
    if (!key)
        return;
    const std::lock_guard lock(m_mutex);
    insert_locked(std::move(*key), entries, cap, was_link);
    save_grants(m_list);
}

// Erasing first keeps each key once, so granting an existing path only moves it to the front. Past
// the cap, the oldest entries at the end are dropped.
void Grants::insert_locked(
    std::string key, std::vector<std::string> GrantList::*entries, std::size_t cap, std::optional<bool> was_link)
{
    if (was_link)
        m_file_was_link[key] = *was_link;
    std::vector<std::string>& list = m_list.*entries;
    std::erase(list, key);
    list.insert(list.begin(), std::move(key));
    if (list.size() > cap)
        list.resize(cap);
}

// A file entry wins, with follow_link true unless a record says the file was not a link. Otherwise
// the shortest covering folder is chosen: with dirs "/home/u/docs" and "/home/u", the key
// "/home/u/docs/a" gets "/home/u". The '/' check keeps "/srv" from covering "/srv2".
std::optional<Grants::Cover> Grants::cover(const std::string& key) const
{
    const std::lock_guard lock(m_mutex);
    if (std::ranges::find(m_list.files, key) != m_list.files.end()) {
        const auto recorded = m_file_was_link.find(key);
        return Cover { true, std::nullopt, recorded == m_file_was_link.end() || recorded->second };
    }
    // Entries read from "grants.json" are used as stored, but a folder entry that is not a key covers nothing: ""
    // or "/" would otherwise cover every path, and "/srv/" the paths spelled "/srv//x". A file entry that is not a
    // key never equals one.
    const std::string* outermost = nullptr;
    for (const std::string& dir : m_list.dirs) {
        if (!is_grant_key(dir))
            continue;
        if (key == dir || (key.size() > dir.size() && key.starts_with(dir) && key[dir.size()] == '/')) {
            if (!outermost || dir.size() < outermost->size())
                outermost = &dir;
        }
    }
    if (!outermost)
        return std::nullopt;
    return Cover { false, *outermost };
}

// Without a grants path nothing is written, and a failed write leaves the lists in memory as they
// are.
void Grants::save_grants(const GrantList& list) const
{
    if (m_grants_path)
        (void)platform::write_own_file(*m_grants_path, serialize_grants(list));
}

std::unique_ptr<Grants> build_grants_state(std::optional<std::filesystem::path> data_dir)
{
    if (!data_dir)
        return std::make_unique<Grants>(std::nullopt, GrantList {});
    std::filesystem::path grants_path = *data_dir / "grants.json";
    const auto text = platform::read_own_file(grants_path);
    auto list = text ? parse_grants(*text) : std::nullopt;
    return std::make_unique<Grants>(std::move(grants_path), list ? std::move(*list) : GrantList {});
}

// "/srv/x//" gives "/srv/x", while "/" and "//" shrink to nothing and have no key. The ".." test
// runs on the raw bytes, before the lossy conversion.
std::optional<std::string> normalize_grant_path(std::string_view path)
{
    if (!path.starts_with('/') || has_parent_component(path))
        return std::nullopt;
    std::string key = platform::lossy_utf8(path);
    // A backslash is an ordinary character of a name here, so only "/" are removed.
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    if (key.empty())
        return std::nullopt;
    return key;
}

namespace {

// A name holding a NUL byte counts as no link. lstat examines the last component itself, not what
// it points to.
bool is_link(std::string_view path)
{
    struct stat info { };
    const std::string name(path);
    return name.find('\0') == std::string::npos && ::lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

void grant_file(Grants& grants, std::string_view path)
{
    grants.grant(path, &GrantList::files, max_granted_files, is_link(path));
}

void grant_folder(Grants& grants, std::string_view path)
{
    grants.grant(path, &GrantList::dirs, max_granted_dirs);
}

void grant_opened_file(Grants& grants, std::string_view path)
{
    const std::string one(path);
    grant_opened_files(grants, std::span(&one, 1));
}

void grant_opened_files(Grants& grants, std::span<const std::string> paths)
{
    // What is asked of the disk happens before the lock is taken.
    struct Entry {
        std::string file;
        bool was_link = false;
        std::optional<std::string> folder;
    };
    std::vector<Entry> entries;
    entries.reserve(paths.size());
    // Paths without a key are skipped; the link test and the folder of a "qvsheets" file are
    // worked out here.
    for (const std::string& path : paths) {
        auto key = normalize_grant_path(path);
        if (!key)
            continue;
        Entry entry { std::move(*key), is_link(path), std::nullopt };
        if (is_qvsheets_file(path)) {
            if (const auto folder = parent_folder(path))
                entry.folder = normalize_grant_path(*folder);
        }
        entries.push_back(std::move(entry));
    }
    if (entries.empty())
        return;
    const std::lock_guard lock(grants.m_mutex);
    // Each insert goes first, so after the loop the last path handed over leads the files list;
    // one save covers them all.
    for (Entry& entry : entries) {
        grants.insert_locked(std::move(entry.file), &GrantList::files, max_granted_files, entry.was_link);
        if (entry.folder)
            grants.insert_locked(std::move(*entry.folder), &GrantList::dirs, max_granted_dirs, std::nullopt);
    }
    grants.save_grants(grants.m_list);
}

void refresh_file_grant(Grants& grants, std::string_view path)
{
    const auto key = normalize_grant_path(path);
    if (!key)
        return;
    const std::lock_guard lock(grants.m_mutex);
    auto& files = grants.m_list.files;
    const auto found = std::ranges::find(files, *key);
    // An absent key, or one already first, changes nothing and writes nothing; the link record is
    // left alone.
    if (found == files.end() || found == files.begin())
        return;
    // Moves the found entry to the front and shifts the ones before it back by one, keeping their
    // order.
    std::rotate(files.begin(), found, found + 1);
    grants.save_grants(grants.m_list);
}

bool is_granted(const Grants& grants, std::string_view path)
{
    const auto key = normalize_grant_path(path);
    return key && grants.cover(*key);
}

Result<std::string> require_granted(const Grants& grants, std::string_view path)
{
    if (!is_granted(grants, path))
        return failure(std::string(not_allowed_text));
    return std::string(path);
}

Result<GrantedPath> require_granted_path(const Grants& grants, std::string_view path)
{
    const auto key = normalize_grant_path(path);
    const auto cover = key ? grants.cover(*key) : std::nullopt;
    if (!cover)
        return failure(std::string(not_allowed_text));
    // A file grant has folder_length 0 and keeps the follow_link of its cover.
    if (cover->file)
        return GrantedPath { std::string(path), 0, cover->follow_link };
    // The folder entry is the lossy text of the path's leading bytes up to a separator; since a separator never
    // belongs to an invalid sequence, those bytes are found by converting the path one component at a time.
    std::string text;
    // Each chunk runs from a separator to the next, so for "/srv/data/x" under "/srv" the first
    // chunk matches and folder_length is 4. Once the text is longer than the folder, no later
    // prefix can equal it.
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        text += platform::lossy_utf8(path.substr(at, end - at));
        if (text == *cover->folder)
            return GrantedPath { std::string(path), end };
        if (text.size() > cover->folder->size())
            break;
        at = end;
        if (at == path.size())
            break;
    }
    return failure(std::string(not_allowed_text));
}

// A repeated "files" or "dirs", an item that is not a string, a missing list, or any other kind of
// document gives none. In the array form, files come first and dirs second.
std::optional<GrantList> parse_grants(std::string_view text)
{
    const auto document = json::parse_strict(text);
    if (!document)
        return std::nullopt;
    std::optional<std::vector<std::string>> files;
    std::optional<std::vector<std::string>> dirs;
    if (document->is_object()) {
        // Other members are skipped whatever they hold, even when repeated.
        for (const auto& [name, value] : document->as_object()) {
            auto* slot = name == "files" ? &files : name == "dirs" ? &dirs : nullptr;
            if (!slot)
                continue;
            if (*slot)
                return std::nullopt;
            *slot = string_array(value);
            if (!*slot)
                return std::nullopt;
        }
    } else if (document->is_array() && document->as_array().size() == 2) {
        files = string_array(document->as_array()[0]);
        dirs = string_array(document->as_array()[1]);
    }
    if (!files || !dirs)
        return std::nullopt;
    return GrantList { std::move(*files), std::move(*dirs) };
}

// Always writes the object form, whichever form was read.
std::string serialize_grants(const GrantList& list)
{
    return "{\"files\":" + json_string_array(list.files) + ",\"dirs\":" + json_string_array(list.dirs) + "}";
}

std::string json_string_array(const std::vector<std::string>& texts)
{
    std::string array = "[";
    for (const std::string& text : texts) {
        // The text is only "[" until the first item, so a comma precedes every later item: "a","b"
        // gives ["a","b"].
        if (array.size() > 1)
            array += ',';
        array += platform::json_quote(text);
    }
    array += ']';
    return array;
}

} // namespace quorvane_desktop::files
