/*
 * Parses minisign public keys and signature files and checks a package against them with
 * libsodium. Text is split into lines, each base64 field is decoded to an exact length, and the
 * fixed byte layouts are cut into key id, key and signature. Prehash folds the package into a
 * BLAKE2b-512 digest, and verify_digest checks that digest against the signature, then the trusted
 * comment against the global signature.
 */
#include "platform/updater/minisign.h"

#include "platform/base/sodium.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::platform::updater {

namespace {

// Prehash keeps libsodium's hashing state in its own 384-byte buffer, so the state must fit there;
// the second check pins the sizes that the parsed arrays are cut to.
static_assert(sizeof(crypto_generichash_state) <= 384);
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

const Sodium& sodium()
{
    return platform::sodium("the update signature check could not be initialized");
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::strchr(" \t\r\n", text.front()))
        text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()))
        text.remove_suffix(1);
    return text;
}

// The lines of a text without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // "a\r\nb\n" gives "a" and "b": a CR before the LF goes with it.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Exactly size bytes of strict base64, or nothing.
template <std::size_t size> bool decode_exactly(std::string_view text, std::array<std::uint8_t, size>& out)
{
    // One spare byte beyond size lets a longer text decode far enough to be refused by the length
    // check.
    std::array<std::uint8_t, size + 1> buffer {};
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, and end must reach the text's end, so trailing blanks or junk
    // fail the decode.
    if (sodium().base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size() || length != size)
        return false;
    std::copy_n(buffer.begin(), size, out.begin());
    return true;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

} // namespace

Result<PublicKey> parse_public_key(std::string_view text)
{
    // The text is trimmed as a whole, so blank lines around it are allowed; a comment line is
    // dropped only when exactly one line follows it.
    auto lines = lines_of(trim(text));
    if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix))
        lines.erase(lines.begin());
    // 42 bytes: the algorithm "Ed", the eight-byte key id at offset 2 and the 32-byte key at
    // offset 10.
    std::array<std::uint8_t, 42> raw {};
    if (lines.size() != 1 || !decode_exactly(trim(lines[0]), raw) || raw[0] != 'E' || raw[1] != 'd')
        return failure("the update key is not a minisign public key");
    PublicKey key;
    std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw.begin() + 10, 32, key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view text)
{
    // Not trimmed: there must be exactly four lines, though lines_of lets a final line end
    // through.
    const auto lines = lines_of(text);
    // 74 bytes: two algorithm bytes, the key id at offset 2 and the 64-byte signature at offset
    // 10.
    std::array<std::uint8_t, 74> raw {};
    Signature signature;
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !decode_exactly(lines[1], raw)
        || !lines[2].starts_with(trusted_prefix) || !decode_exactly(lines[3], signature.global_signature))
        return failure("the package signature is not a minisign signature");
    if (raw[0] == 'E' && raw[1] == 'd')
        return failure("the package signature has the legacy minisign form, which is not accepted");
    if (raw[0] != 'E' || raw[1] != 'D')
        return failure("the package signature has an unknown minisign algorithm");
    std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    return signature;
}

bool comment_names_version(std::string_view comment, std::string_view version)
{
    // Words are compared whole, so "velbrook 0.5.0 for" names "0.5.0" but not "0.5". Two blanks in
    // a row make an empty word, which matches only an empty version, and that answers false.
    while (!comment.empty()) {
        const auto blank = comment.find(' ');
        if (comment.substr(0, blank) == version)
            return !version.empty();
        if (blank == std::string_view::npos)
            break;
        comment.remove_prefix(blank + 1);
    }
    return false;
}

Prehash::Prehash()
{
    // No key and a 64-byte output give unkeyed BLAKE2b-512; the buffer's size and its 64-byte
    // alignment are what the cast to libsodium's state relies on.
    sodium().generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0, 64);
}

void Prehash::update(std::span<const std::uint8_t> bytes)
{
    sodium().generichash_update(
        reinterpret_cast<crypto_generichash_state*>(m_state.data()), bytes.data(), bytes.size());
}

void Prehash::update(std::string_view bytes)
{
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest Prehash::finish()
{
    Digest digest {};
    sodium().generichash_final(
        reinterpret_cast<crypto_generichash_state*>(m_state.data()), digest.data(), digest.size());
    return digest;
}

Result<void> verify_digest(const PublicKey& key, const Signature& signature, const Digest& digest)
{
    // The ids are compared first, so a package signed with another key gets its own message before
    // any signature is checked.
    if (signature.key_id != key.key_id)
        return failure("the package was signed with another key");
    if (sodium().sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return failure("the package does not match its signature");
    // The global signature covers the 64 signature bytes followed by the trusted comment, so the
    // comment cannot be changed without the key.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (sodium().sign_verify_detached(
            signature.global_signature.data(), signed_comment.data(), signed_comment.size(), key.key.data())
        != 0)
        return failure("the trusted comment of the package signature does not match it");
    return {};
}

Result<void> verify_fd(const PublicKey& key, const Signature& signature, int fd)
{
    Prehash hash;
    // The package is read 64 KiB at a time and never held whole. Reads cut short by a signal are
    // retried, and hashing starts at the descriptor's current position.
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure(std::string("the package cannot be read: ") + std::strerror(errno));
        if (got == 0)
            break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    return verify_digest(key, signature, hash.finish());
}

} // namespace quorvane_desktop::platform::updater
