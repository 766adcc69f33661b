// The minisign public key and signature texts. What parses is checked against a digest, which no input can forge,
// and its trusted comment names a version only where the version stands in it.
#include "platform/updater/minisign.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = parse_public_key(text);
    auto signature = parse_signature(text);
    if (signature) {
        const std::string_view comment = signature->trusted_comment;
        const std::string_view version = comment.substr(0, std::min<std::size_t>(comment.size(), 5));
        if (comment_names_version(comment, version) && (version.empty() || comment.find(version) != 0))
            std::abort();
        if (comment_names_version(comment, "0.5.0") && comment.find("0.5.0") == std::string_view::npos)
            std::abort();
        Prehash hash;
        hash.update(text);
        const Digest digest = hash.finish();
        if (key && verify_digest(*key, *signature, digest))
            std::abort();
        if (verify_digest(PublicKey { .key_id = signature->key_id }, *signature, digest))
            std::abort();
    }
    return 0;
}
