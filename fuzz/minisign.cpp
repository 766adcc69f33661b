// The minisign public key and signature texts. What parses is checked against a digest, which no input can forge.
#include "platform/update/minisign.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane_desktop::platform::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = parse_public_key(text);
    auto signature = parse_signature(text);
    if (signature) {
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
