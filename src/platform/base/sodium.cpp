/*
 * Resolves the libsodium functions that the shell uses into one Sodium table, which the first call
 * to sodium() loads and initializes once per process.
 */
#include "platform/base/sodium.h"

#include "platform/base/shared_library.h"

#include <cstdlib>

namespace quorvane_desktop::platform {

namespace {

Sodium load(const char* purpose)
{
    const SharedLibrary library(purpose, "libsodium", { "libsodium.so.23" });
    Sodium functions {};
    bind(library, functions.init, "sodium_init");
    bind(library, functions.bin2base64, "sodium_bin2base64");
    bind(library, functions.base642bin, "sodium_base642bin");
    bind(library, functions.generichash_init, "crypto_generichash_init");
    bind(library, functions.generichash_update, "crypto_generichash_update");
    bind(library, functions.generichash_final, "crypto_generichash_final");
    bind(library, functions.sign_verify_detached, "crypto_sign_verify_detached");
    // sodium_init returns 0 on first success and 1 when the library was already initialized. Only
    // a negative value means the library cannot be used.
    if (functions.init() < 0)
        std::abort();
    return functions;
}

} // namespace

const Sodium& sodium(const char* purpose)
{
    // A function-local static is initialized once, even with concurrent callers. Later calls reuse
    // the table, and the purpose they pass goes unused.
    static const Sodium loaded = load(purpose);
    return loaded;
}

} // namespace quorvane_desktop::platform
