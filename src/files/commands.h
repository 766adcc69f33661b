#pragma once

#include "files/file_access.h"
#include "platform/base/result.h"
#include "platform/web/bridge/invocation.h"

#include <string>

namespace quorvane_desktop {
namespace platform {
class Runtime;
}

namespace files {

class Grants;

// The file commands of the page. Reads and writes check on the calling worker and then do the disk work on the
// blocking pool; stat and listing run where they are called, which is the blocking pool too.
void qv_read_file(platform::Runtime& runtime, Grants& grants, const std::string& path, platform::Responder responder);
void qv_write_file(
    platform::Runtime& runtime, Grants& grants, const platform::Invocation& invocation, platform::Responder responder);
// The answer of a read of the opened file: everything up to its end.
Result<platform::OutgoingBytes> read_file_answer(OpenedFile opened);

Result<std::string> qv_stat(Grants& grants, const std::string& path);
Result<std::string> qv_list_dir(Grants& grants, const std::string& path);

} // namespace files
} // namespace quorvane_desktop
