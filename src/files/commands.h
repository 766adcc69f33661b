#pragma once

#include "core/command.h"
#include "files/file_access.h"
#include "platform/base/result.h"

#include <string>

namespace quorvane_desktop {
namespace files {

class Grants;

// The file commands of the page. Each checks the path where it is called and leaves the disk work to a waiting
// answer; qv_write_file takes its path from the "x-qv-path" header and its bytes from the raw body.
Result<Answer> qv_read_file(CommandContext& context);
Result<Answer> qv_write_file(CommandContext& context);
// The answer of a read of the opened file: everything up to its end.
Result<platform::OutgoingBytes> read_file_answer(OpenedFile opened);

Result<std::string> qv_stat(Grants& grants, const std::string& path);
Result<std::string> qv_list_dir(Grants& grants, const std::string& path);

} // namespace files
} // namespace quorvane_desktop
