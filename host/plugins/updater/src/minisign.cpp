/*
 * Parses minisign public keys and signatures and checks a file against them with libsodium. Both
 * readers accept either the text of a minisign file or the base64 of that text: file_text decodes
 * when needed, lines splits it, and base64 decodes each key or signature line, which must decode
 * in full. read_public_key yields the key id and Ed25519 key, and read_signature yields the
 * algorithm flag, key id, signature, trusted comment and global signature. verify_file then checks
 * that the key ids match, verifies the whole file from offset zero, and last the global signature
 * that binds the trusted comment.
 */
#include "minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velomar::host::updater {
namespace {

// The trusted prefix includes its space, so the stored comment starts right after it; the global
// signature covers exactly that remainder.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == text.npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    text = trim(text);
    // Every four base64 characters give at most three bytes, and the extra three allow for a
    // trailing partial group. The decode must consume the whole trimmed text, so trailing or
    // embedded characters outside the alphabet, spaces included, make it fail.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    // Splits on LF and drops a CR before it. Blank lines inside stay as entries and only trailing
    // blank ones are removed, so a file ending in two newlines counts the same as one ending in
    // one.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out.push_back(line);
        if (end == text.npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    while (!out.empty() && trim(out.back()).empty()) {
        out.pop_back();
    }
    return out;
}

// A text that is a minisign file, or the base64 of one.
std::string file_text(std::string_view text) {
    text = trim(text);
    // A text starting with the untrusted prefix is used as a file as it stands. Otherwise a base64
    // decode is tried, and text that is not base64 comes back trimmed, which lets a bare key line
    // through to the caller.
    if (text.substr(0, kUntrusted.size()) == kUntrusted) {
        return std::string(text);
    }
    const auto decoded = base64(text);
    if (!decoded) {
        return std::string(text);
    }
    return std::string(decoded->begin(), decoded->end());
}

// Owns a read-only mapping and unmaps it on every return path; data stays MAP_FAILED when nothing
// was mapped.
struct FileMap {
    void* data = MAP_FAILED;
    std::size_t size = 0;
    ~FileMap() {
        if (data != MAP_FAILED) {
            munmap(data, size);
        }
    }
};

bool same_key(const Signature& signature, const PublicKey& key) {
    return std::equal(signature.key_id.begin(), signature.key_id.end(), key.key_id.begin());
}

} // namespace

Result<PublicKey> read_public_key(std::string_view text) {
    const auto bad = fail("The update public key is not a minisign public key.");
    // libsodium must be initialised before its base64 and signature functions are used; a repeat
    // call returns 1, which passes.
    if (sodium_init() < 0) {
        return fail("could not initialise libsodium");
    }
    // First the whole text is tried as a bare key: 2 algorithm bytes + 8 id bytes + 32 key bytes =
    // 42. Any other size falls back to a file of one or two lines, whose first line, when there
    // are two, must be the untrusted comment.
    std::optional<std::vector<std::uint8_t>> raw = base64(text);
    if (!raw || raw->size() != 42) {
        // A key file, as text or as base64: its key is the last line.
        const std::string whole = file_text(text);
        const auto file = lines(whole);
        if (file.empty() || file.size() > 2 ||
            (file.size() == 2 && file[0].substr(0, kUntrusted.size()) != kUntrusted)) {
            return bad;
        }
        raw = base64(file.back());
    }
    // Only "Ed" is accepted as a key algorithm, and the two algorithm bytes are not stored in the
    // key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return bad;
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<Signature> read_signature(std::string_view text) {
    const auto bad = fail("The update's signature is not a minisign signature.");
    const std::string file = file_text(text);
    const auto parts = lines(file);
    // A signature file is exactly four lines: untrusted comment, signature, trusted comment and
    // global signature.
    if (parts.size() != 4 || parts[0].substr(0, kUntrusted.size()) != kUntrusted ||
        parts[2].substr(0, kTrusted.size()) != kTrusted) {
        return bad;
    }
    const auto body = base64(parts[1]);
    const auto global = base64(parts[3]);
    // The body is 74 bytes = 2 algorithm + 8 key id + 64 signature; the global signature is the
    // bare 64 bytes.
    if (!body || body->size() != 74 || !global || global->size() != 64) {
        return bad;
    }
    Signature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(body->data()), 2);
    // "ED" means the signature covers the BLAKE2b-512 digest of the file rather than the file's
    // bytes.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return fail("The update's signature uses an unknown algorithm.");
    }
    std::copy_n(body->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(body->begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = std::string(parts[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, signature.global_signature.begin());
    return signature;
}

Result<void> verify_file(int fd, const Signature& signature, const PublicKey& key) {
    if (sodium_init() < 0) {
        return fail("could not initialise libsodium");
    }
    // Comparing key ids first gives a wrong key its own message before the file is read.
    if (!same_key(signature, key)) {
        return fail("The update is signed with another key.");
    }
    // Verification starts at offset zero whatever the caller read before; a seek that fails or
    // lands elsewhere is refused.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return fail(std::string("Could not read the update: ") + std::strerror(errno));
    }
    const auto unreadable = [] {
        return fail(std::string("Could not read the update: ") + std::strerror(errno));
    };
    int verdict = -1;
    if (signature.prehashed) {
        crypto_generichash_state state;
        // With no key, BYTES_MAX gives the 64-byte BLAKE2b digest that "ED" signatures are made
        // over. The file is read in 64 KiB blocks until end of file, and reads interrupted by a
        // signal are retried.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<std::uint8_t> block(1 << 16);
        while (true) {
            const ssize_t n = read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return unreadable();
            }
            if (n == 0) {
                break;
            }
            crypto_generichash_update(&state, block.data(), static_cast<std::size_t>(n));
        }
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        verdict = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                              digest.size(), key.key.data());
    } else {
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            return unreadable();
        }
        FileMap map;
        map.size = static_cast<std::size_t>(info.st_size);
        // A zero-length file cannot be mapped, so an empty file is verified as zero bytes at the
        // address of a static byte.
        static const std::uint8_t empty = 0;
        const std::uint8_t* data = &empty;
        if (map.size > 0) {
            map.data = mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map.data == MAP_FAILED) {
                return unreadable();
            }
            data = static_cast<const std::uint8_t*>(map.data);
        }
        verdict =
            crypto_sign_verify_detached(signature.signature.data(), data, map.size, key.key.data());
    }
    if (verdict != 0) {
        return fail("The update's signature does not match the archive.");
    }
    // The global signature covers the 64 signature bytes followed by the comment text, for example
    // 64 + 20 = 84 bytes for a 20-character comment. Any edit to the comment fails here even when
    // the file's signature held.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return fail("The update's trusted comment does not match its signature.");
    }
    return {};
}

} // namespace velomar::host::updater
