#include "files/commands.h"

#include "files/file_access.h"
#include "files/grants.h"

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
    QV_TRY_ASSIGN(auto bytes, read_rest_for_page(opened.fd.get(), opened.size));
    return platform::OutgoingBytes::from_string(std::move(bytes));
}

Result<Answer> qv_read_file(CommandContext& context)
{
    QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
    QV_TRY_ASSIGN(auto path, context.arg<std::string>("path"));
    QV_TRY_ASSIGN(auto granted, require_granted_path(*grants, path));
    return Waiting([granted = std::move(granted)]() -> Result<Answer> {
        QV_TRY_ASSIGN(auto opened, open_for_read(granted));
        QV_TRY_ASSIGN(auto bytes, read_file_answer(std::move(opened)));
        return Answer(std::move(bytes));
    });
}

Result<Answer> qv_write_file(CommandContext& context)
{
    QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
    QV_TRY_ASSIGN(auto path, decode_path_header(context.header("x-qv-path")));
    QV_TRY_ASSIGN(auto body, context.raw_body());
    QV_TRY_ASSIGN(auto granted, require_granted_path(*grants, path));
    // The page's bytes stay in their sealed memory file; the system copies them from there into the new file.
    return Waiting([granted = std::move(granted), body = std::move(body),
                       replaced = Result<UniqueFd>()]() mutable -> Result<Answer> {
        // The file being replaced stays referenced until the page has its answer (a job's captures outlive its
        // answer): the system frees a file's blocks when its last reference goes, which takes tens of milliseconds
        // for a large file and need not delay the answer. The reference only names the file; it never opens it for
        // reading or writing.
        replaced = open_granted(granted, O_PATH | O_NOFOLLOW);
        QV_TRY(write_file_atomically(granted, WriteContent { body->data(), body->sealed_fd() }));
        return Answer(nlohmann::json());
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
