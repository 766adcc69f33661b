#pragma once

#include <sodium.h>

namespace quorvane_desktop::platform {

// The functions of libsodium that the shell uses, declared by libsodium's own header. The library is loaded with
// the first use, not with the program: only an update check and the control endpoint need it.
struct Sodium {
    decltype(&sodium_init) init;
    decltype(&sodium_bin2base64) bin2base64;
    decltype(&sodium_base642bin) base642bin;
    decltype(&crypto_generichash_init) generichash_init;
    decltype(&crypto_generichash_update) generichash_update;
    decltype(&crypto_generichash_final) generichash_final;
    decltype(&crypto_sign_verify_detached) sign_verify_detached;
};

// The loaded and initialized library, from any thread; the first call loads it while any others wait. When it
// cannot be loaded, the process ends with "<purpose>: libsodium cannot be loaded" (or "… lacks <symbol>"), the
// purpose being the first caller's.
const Sodium& sodium(const char* purpose);

} // namespace quorvane_desktop::platform
