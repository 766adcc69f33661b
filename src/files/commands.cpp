#include "files/commands.h"

#include "files/file_access.h"
#include "files/grants.h"
#include "platform/threads/runtime.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvane_desktop::files {

Result<platform::OutgoingBytes> read_file_answer(OpenedFile opened)
{
    // A large file travels as its own descriptor, so the page's copy is the only read of its bytes; the page reads
    // as many as the size says. A small file, a file that reports less than it holds (files under /proc report 0)
    // and one that has grown since it was opened are read here to their end instead.
    constexpr std::uint64_t read_here_below = 64 * 1024;
    char probe = 0;
    if (opened.size >= read_here_below && ::pread(opened.fd.get(), &probe, 1, static_cast<off_t>(opened.size)) == 0)
        return platform::OutgoingBytes::from_fd(opened.fd.release(), std::size_t(opened.size));
    QV_TRY_ASSIGN(auto bytes, read_all(opened.fd.get(), opened.size));
    return platform::OutgoingBytes::from_string(std::move(bytes));
}

void qv_read_file(platform::Runtime& runtime, Grants& grants, const std::string& path, platform::Responder responder)
{
    auto granted = require_granted_path(grants, path);
    if (!granted) {
        responder.error(granted.error());
        return;
    }
    runtime.spawn_blocking([granted = std::move(*granted), responder]() mutable {
        auto opened = open_for_read(granted);
        if (!opened) {
            responder.error(opened.error());
            return;
        }
        auto answer = read_file_answer(std::move(*opened));
        if (!answer) {
            responder.error(answer.error());
            return;
        }
        responder.bytes(std::move(*answer));
    });
}

void qv_write_file(
    platform::Runtime& runtime, Grants& grants, const platform::Invocation& invocation, platform::Responder responder)
{
    const std::string* header = invocation.headers.find("x-qv-path");
    auto path = decode_path_header(header ? std::optional<std::string_view>(*header) : std::nullopt);
    if (!path) {
        responder.error(path.error());
        return;
    }
    if (!invocation.has_raw_body()) {
        responder.error("expected raw bytes");
        return;
    }
    auto granted = require_granted_path(grants, *path);
    if (!granted) {
        responder.error(granted.error());
        return;
    }
    // The page's bytes stay in their sealed memory file; the system copies them from there into the new file.
    auto body = std::get<std::shared_ptr<platform::IncomingBytes>>(invocation.body);
    runtime.spawn_blocking([granted = std::move(*granted), body, responder]() mutable {
        // The file being replaced stays referenced until the page has its answer: the system frees a file's blocks
        // when its last reference goes, which takes tens of milliseconds for a large file and need not delay the
        // answer. The reference only names the file; it never opens it for reading or writing.
        const auto replaced = open_granted(granted, O_PATH | O_NOFOLLOW);
        auto written = write_file_atomically(granted, WriteContent { body->data(), body->sealed_fd() });
        if (!written)
            responder.error(written.error());
        else
            responder.null();
    });
}

Result<std::string> qv_stat(Grants& grants, const std::string& path)
{
    QV_TRY_ASSIGN(const auto granted, require_granted_path(grants, path));
    return stat_json(granted);
}

Result<std::string> qv_list_dir(Grants& grants, const std::string& path)
{
    QV_TRY_ASSIGN(const auto granted, require_granted_path(grants, path));
    return list_dir_json(granted);
}

} // namespace quorvane_desktop::files
