// minisign signatures, verified with libsodium.
//
// A public key is "Ed" + an 8-byte key id + a 32-byte Ed25519 key. A signature is "Ed" (over the
// file's bytes) or "ED" (over the file's BLAKE2b-512 digest) + the signing key's id + 64 bytes,
// followed by a trusted comment and a global signature over the signature and that comment.
#pragma once

#include "velomar/host/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velomar::host::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Takes the base64 text of a minisign public key file (the setting's form), the file's text
// itself, or the bare key line.
Result<PublicKey> read_public_key(std::string_view text);

// Takes the text of a minisign signature file, or its base64 text (the manifest's form).
Result<Signature> read_signature(std::string_view text);

// Verifies the file at the open descriptor from its start; reads it in blocks, so memory does
// not grow with its size for "ED" signatures (an "Ed" signature maps the file). Then the global
// signature over the signature and its trusted comment. Leaves the file offset anywhere.
Result<void> verify_file(int fd, const Signature& signature, const PublicKey& key);

} // namespace velomar::host::updater
