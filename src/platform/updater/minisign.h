#pragma once

#include "platform/base/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform::updater {

// A minisign public key: the Ed25519 key and the eight-byte id that signatures name it by.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// The key as a person copies it: its base64 line alone, or the whole ".pub" text with its comment line.
Result<PublicKey> parse_public_key(std::string_view text);

using Digest = std::array<std::uint8_t, 64>;

// A minisign signature file: the signature of the file's BLAKE2b-512 digest, and the trusted comment with the
// global signature that binds it to that signature.
struct Signature {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// Only the prehashed form ("ED") is taken. The legacy form ("Ed") signs the raw bytes, which would have the whole
// package held in memory to be checked, and nothing of ours makes it.
Result<Signature> parse_signature(std::string_view text);

// Whether the trusted comment names version as one of its blank-separated words, as "velbrook 0.5.0 for
// linux-x86_64" names "0.5.0". The comment is signed with the package, so an older package offered under a newer
// version's name is told apart by it.
bool comment_names_version(std::string_view comment, std::string_view version);

// BLAKE2b-512 over bytes handed in pieces.
class Prehash {
public:
    Prehash();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Digest finish();

private:
    alignas(64) std::array<std::uint8_t, 384> m_state {};
};

// Checks that the key made the signature, that the signature covers the digest, and that the trusted comment is the
// one signed with it. The texts are the updater's descriptions of the failure.
Result<void> verify_digest(const PublicKey& key, const Signature& signature, const Digest& digest);

// The same for a whole descriptor read from its current offset to its end.
Result<void> verify_fd(const PublicKey& key, const Signature& signature, int fd);

} // namespace quorvane_desktop::platform::updater
