/*
 * Test fixtures for the updater. They create minisign keys and signatures with libsodium, build
 * tar.gz archives with libarchive, provide a temporary directory that cleans itself up, and read
 * and write whole files. Signatures and key settings follow minisign's text layout, so the
 * verifier under test reads them as it would the real tool's output. `write_archive` normally
 * streams entries straight to a gzip file. For a hard link that must carry data, it builds the tar
 * in memory, rewrites that entry's ustar header with `make_hard_link`, and then gzips the patched
 * bytes. Setup failures throw `std::runtime_error` through `check`.
 */
#include "update_fixtures.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velomar::test {
namespace {

std::string bytes_text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Bytes are read from index 7 down to 0. An id whose byte 0 is 0x01 and byte 7 is 0xAB therefore
// prints as "AB00000000000001".
std::string hex_key_id(const MinisignKey& key) {
    // minisign prints the id as a little-endian 64-bit number in upper-case hex.
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int i = 7; i >= 0; --i) {
        text += digits[key.key_id[static_cast<std::size_t>(i)] >> 4];
        text += digits[key.key_id[static_cast<std::size_t>(i)] & 15];
    }
    return text;
}

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

} // namespace

// The encoded length counts a NUL terminator, and the resize drops it. For example, 3 bytes give a
// length of 5, trimmed to 4 characters.
std::string base64_of(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

MinisignKey make_key() {
    // libsodium must be initialized before keys or random bytes are made. A negative return means
    // it could not start.
    check(sodium_init() >= 0, "sodium_init");
    MinisignKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    // The key id is 8 random bytes with no link to the key pair, and it is copied into every
    // signature and key setting.
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

std::string key_setting(const MinisignKey& key) {
    // 2 algorithm bytes, an 8-byte id and a 32-byte public key make 42 bytes, which minisign
    // stores base64-encoded on the key file's second line.
    const std::string raw =
        "Ed" + bytes_text(key.key_id.data(), 8) + bytes_text(key.public_key.data(), 32);
    const std::string file =
        "untrusted comment: minisign public key " + hex_key_id(key) + "\n" + base64_of(raw) + "\n";
    // The whole two-line key file is encoded again, which gives the single-line form a setting
    // holds.
    return base64_of(file);
}

std::string sign_file(const MinisignKey& key, const std::filesystem::path& path, bool prehashed,
                      const std::string& trusted_comment) {
    std::array<std::uint8_t, 64> signature{};
    if (prehashed) {
        crypto_generichash_state state;
        // The prehashed form signs a 64-byte BLAKE2b digest of the file rather than its bytes.
        crypto_generichash_init(&state, nullptr, 0, 64);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(1 << 16);
        // The final read may be short or empty. `gcount` gives its real length, so only bytes
        // actually read are hashed.
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(block.data()),
                                      static_cast<std::size_t>(in.gcount()));
        }
        std::array<std::uint8_t, 64> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                             key.secret_key.data());
    } else {
        const std::string content = read_text(path);
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                             key.secret_key.data());
    }
    // The signature line decodes to 74 bytes: an algorithm tag, the key id and the 64-byte
    // signature.
    const std::string body = std::string(prehashed ? "ED" : "Ed") +
                             bytes_text(key.key_id.data(), 8) + bytes_text(signature.data(), 64);
    // The global signature covers the file signature followed by the trusted comment, so changing
    // either one breaks it.
    std::string global_message = bytes_text(signature.data(), 64) + trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), key.secret_key.data());
    // Four lines, in the order the verifier parses them: untrusted comment, signature, trusted
    // comment, global signature.
    return "untrusted comment: signature from test key\n" + base64_of(body) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           base64_of(bytes_text(global.data(), 64)) + "\n";
}

ArchiveEntry file(std::string path, std::string content, unsigned mode) {
    return {ArchiveEntry::Kind::File, std::move(path), std::move(content), mode, 0};
}
ArchiveEntry folder(std::string path) {
    return {ArchiveEntry::Kind::Folder, std::move(path), "", 0755, 0};
}
// For symlinks and hard links, `content` holds the link target rather than file data.
ArchiveEntry symlink(std::string path, std::string target) {
    return {ArchiveEntry::Kind::Symlink, std::move(path), std::move(target), 0777, 0};
}
ArchiveEntry hardlink(std::string path, std::string target) {
    return {ArchiveEntry::Kind::Hardlink, std::move(path), std::move(target), 0644, 0};
}
ArchiveEntry special(ArchiveEntry::Kind kind, std::string path) {
    return {kind, std::move(path), "", 0644, 0};
}

namespace {

bool carries_data(const ArchiveEntry& item) {
    // Only a hard link with a generated size needs the in-memory patching path in `write_archive`.
    return item.kind == ArchiveEntry::Kind::Hardlink && item.generated_size > 0;
}

// libarchive writes a hard link without its data; pax lets one carry data, so such an entry is
// written as a file with a pax header and its ustar header is then made a hard link's.
void make_hard_link(std::string& tar, const ArchiveEntry& item) {
    // The tar is scanned in 512-byte blocks for the regular-file header ('0' typeflag) whose
    // 100-byte name field equals the entry's path. A name that fills all 100 bytes has no NUL,
    // hence `strnlen`.
    for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
        char* header = tar.data() + at;
        if (std::string(header, strnlen(header, 100)) != item.path || header[156] != '0') {
            continue;
        }
        // The pax entry before it takes two blocks, its header and one block of records, so its
        // typeflag sits 1024 bytes back. This holds only while the records fit in 512 bytes.
        check(at >= 1024 && tar[at - 1024 + 156] == 'x', "a pax header before the link");
        // '1' is the ustar hard-link type. The link name field starts at byte 157, is 100 bytes
        // long, and takes a target truncated to fit. The size field is left as it is, so the entry
        // still carries its data.
        header[156] = '1';
        std::memset(header + 157, 0, 100);
        std::memcpy(header + 157, item.content.data(),
                    std::min<std::size_t>(item.content.size(), 100));
        // The checksum is summed with its own 8-byte field counted as spaces. It is then written
        // as six octal digits, a NUL and a space.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) {
            sum += static_cast<unsigned char>(header[i]);
        }
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        return;
    }
    check(false, "the hard link's header");
}

} // namespace

void write_archive(const std::filesystem::path& destination,
                   const std::vector<ArchiveEntry>& entries) {
    const bool patched = std::any_of(entries.begin(), entries.end(), carries_data);
    // Memory is only allocated for the patched path. Its tar must fit in 64 MiB, or the write
    // fails and the close check throws.
    std::vector<char> memory(patched ? 64u << 20 : 0);
    std::size_t used = 0;
    archive* out = archive_write_new();
    if (patched) {
        archive_write_set_format_pax(out);
        // Stops libarchive padding the final block out to a full record, so `used` ends right
        // after the written data.
        archive_write_set_bytes_in_last_block(out, 1);
        check(archive_write_open_memory(out, memory.data(), memory.size(), &used) == ARCHIVE_OK,
              "archive open");
    } else {
        // The plain path writes a gzipped tar in one pass. The restricted pax format adds extended
        // headers only to entries that need them.
        archive_write_add_filter_gzip(out);
        archive_write_set_format_pax_restricted(out);
        check(archive_write_open_filename(out, destination.c_str()) == ARCHIVE_OK, "archive open");
    }
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        // A fraction of a second makes the pax writer give every entry its pax header.
        archive_entry_set_mtime(entry, 1700000000, patched ? 5 : 0);
        std::uint64_t size = 0;
        // A data-carrying hard link is written as a regular file here and turned into a link only
        // later, in `make_hard_link`.
        switch (carries_data(item) ? ArchiveEntry::Kind::File : item.kind) {
        case ArchiveEntry::Kind::File:
            size = item.generated_size ? item.generated_size : item.content.size();
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(size));
            break;
        case ArchiveEntry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        case ArchiveEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.c_str());
            // A plain hard link has no data of its own, so its size is zero and nothing is written
            // after its header.
            archive_entry_set_size(entry, 0);
            break;
        case ArchiveEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case ArchiveEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        check(archive_write_header(out, entry) == ARCHIVE_OK, "archive header");
        if (item.kind == ArchiveEntry::Kind::File || carries_data(item)) {
            // A generated entry gets pseudo-random bytes from a linear congruential step, keeping
            // the top byte of each state. The seed restarts at 12345 for each entry, so two
            // entries of the same size hold identical bytes and each run reproduces them.
            if (item.generated_size) {
                std::vector<unsigned char> block(1 << 16);
                std::uint64_t left = size;
                std::uint32_t seed = 12345;
                while (left > 0) {
                    for (auto& byte : block) {
                        seed = seed * 1664525u + 1013904223u;
                        byte = static_cast<unsigned char>(seed >> 24);
                    }
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                    // The last block is cut to what is left, so exactly `size` bytes are written.
                    archive_write_data(out, block.data(), n);
                    left -= n;
                }
            } else {
                archive_write_data(out, item.content.data(), item.content.size());
            }
        }
        archive_entry_free(entry);
    }
    check(archive_write_close(out) == ARCHIVE_OK, "archive close");
    archive_write_free(out);
    if (!patched) {
        return;
    }
    // `used` bounds the copy to what libarchive actually wrote into the fixed buffer.
    std::string tar(memory.data(), used);
    for (const auto& item : entries) {
        if (carries_data(item)) {
            make_hard_link(tar, item);
        }
    }
    archive* gz = archive_write_new();
    archive_write_add_filter_gzip(gz);
    // The raw format with one regular-file header makes libarchive gzip the patched tar bytes
    // unchanged.
    archive_write_set_format_raw(gz);
    check(archive_write_open_filename(gz, destination.c_str()) == ARCHIVE_OK, "archive open");
    archive_entry* whole = archive_entry_new();
    archive_entry_set_filetype(whole, AE_IFREG);
    check(archive_write_header(gz, whole) == ARCHIVE_OK, "archive header");
    archive_write_data(gz, tar.data(), tar.size());
    archive_entry_free(whole);
    check(archive_write_close(gz) == ARCHIVE_OK, "archive close");
    archive_write_free(gz);
}

std::vector<ArchiveEntry> bundle_entries(const std::string& version) {
    // The version is written into the launcher script's output and the data file, so a test can
    // tell which bundle is installed. The symlink target is relative to the app folder.
    return {folder("Velomar.app"), folder("Velomar.app/lib"),
            file("Velomar.app/velomar", "#!/bin/sh\necho " + version + "\n", 0755),
            file("Velomar.app/lib/data.txt", "data " + version),
            symlink("Velomar.app/current", "lib/data.txt")};
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velomar-update-XXXXXX").string();
    // `mkdtemp` replaces the trailing XXXXXX in place, so `pattern` holds the created directory's
    // path.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restores the owner's permissions on the top directory before removal, in case a test took
    // them away. Errors are ignored, so the destructor never throws.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened reports no error here, so callers get whatever text, if any,
    // was read.
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Truncates any existing file, so the new text replaces it rather than being appended.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace velomar::test
