/*
 * Tests minisign verification of an update archive, using keys and signatures made with libsodium
 * by the test fixtures, and with the minisign program when it is installed. The `verify` helper
 * runs the same chain as the updater: it parses the public key, then the signature, then opens the
 * archive and checks it through a file descriptor with `verify_file`. The parameterized suite runs
 * every test once with plain signatures ("Ed") and once with prehashed ones ("ED"). Each kind of
 * tampering is expected to give its own error text.
 */
#include "minisign.hpp"
#include "update_fixtures.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velomar::host::updater {
namespace {

using test::TempDir;

// Closes the descriptor when the helper returns, so `verify_file` reads from a descriptor it does
// not own.
struct Fd {
    explicit Fd(const std::filesystem::path& path) : fd(open(path.c_str(), O_RDONLY)) {}
    ~Fd() { close(fd); }
    int fd;
};

// Key errors are reported before signature errors. This is why the "not a key" case, which passes
// a valid signature, expects the key's message.
Result<void> verify(const std::filesystem::path& file, const std::string& signature_text,
                    const std::string& key_text) {
    auto key = read_public_key(key_text);
    if (!key) {
        return fail(key.error());
    }
    auto signature = read_signature(signature_text);
    if (!signature) {
        return fail(signature.error());
    }
    Fd fd(file);
    return verify_file(fd.fd, signature.value(), key.value());
}

// Replaces the trusted comment line, keeping the global signature of the original.
std::string with_comment(const std::string& signature, const std::string& comment) {
    // `find` lands on the newline, so the +1 moves to the 't' of the comment line. `substr(end)`
    // keeps that line's newline and the global signature line after it unchanged.
    const auto start = signature.find("\ntrusted comment: ") + 1;
    const auto end = signature.find('\n', start);
    return signature.substr(0, start) + "trusted comment: " + comment + signature.substr(end);
}

// Flips one byte of the signature itself (the second line's base64 body).
std::string with_flipped_signature(const std::string& signature) {
    std::string text = signature;
    const auto line = text.find('\n') + 1;
    // The 74-byte body encodes to 100 base64 characters. Characters 40 to 43 cover bytes 30 to 32,
    // which lie inside the 64-byte signature after the 2-byte algorithm and 8-byte key id.
    // Swapping 'A' and 'B' changes one 6-bit value, so the line stays valid base64.
    char& c = text[line + 40];
    c = c == 'A' ? 'B' : 'A';
    return text;
}

class MinisignVerify : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        key = test::make_key();
        archive = dir.path / "update.tar.gz";
        // The archive is 200,003 bytes, which is more than one 65,536-byte read block in
        // `sign_file`. The prehashed form therefore hashes four blocks, the last one 3,395 bytes
        // long.
        test::write_text(archive, std::string(200'000, 'x') + "end");
        signature = test::sign_file(key, archive, GetParam());
    }
    TempDir dir;
    test::MinisignKey key;
    std::filesystem::path archive;
    std::string signature;
};

TEST_P(MinisignVerify, AcceptsTheSignatureInEveryTextForm) {
    EXPECT_TRUE(verify(archive, signature, test::key_setting(key)));
    // The manifest carries the signature file as base64.
    EXPECT_TRUE(verify(archive, test::base64_of(signature), test::key_setting(key)));
}

TEST_P(MinisignVerify, RefusesEveryTampering) {
    const auto other = test::make_key();
    struct Case {
        const char* name;
        std::string signature;
        std::string key;
        std::string error;
    };
    // The copy keeps the other key's key pair but takes this key's id, so the id check passes and
    // only the cryptographic check can fail.
    auto other_id = other;
    other_id.key_id = key.key_id; // same id, other key: only the signature check can tell
    const std::vector<Case> cases = {
        {"wrong signature", with_flipped_signature(signature), test::key_setting(key),
         "The update's signature does not match the archive."},
        {"another key", signature, test::key_setting(other),
         "The update is signed with another key."},
        {"another key with the same id", signature, test::key_setting(other_id),
         "The update's signature does not match the archive."},
        {"tampered trusted comment", with_comment(signature, "timestamp:1\tfile:evil"),
         test::key_setting(key), "The update's trusted comment does not match its signature."},
        {"not a signature", "hello", test::key_setting(key),
         "The update's signature is not a minisign signature."},
        {"not a key", signature, "c29tZXRoaW5n",
         "The update public key is not a minisign public key."},
    };
    for (const auto& c : cases) {
        const auto verdict = verify(archive, c.signature, c.key);
        ASSERT_FALSE(verdict) << c.name;
        EXPECT_EQ(verdict.error(), c.error) << c.name;
    }
}

TEST_P(MinisignVerify, RefusesATruncatedOrChangedArchive) {
    const std::string content = test::read_text(archive);
    test::write_text(archive, content.substr(0, content.size() / 2));
    // Both the halved archive and the one with an extra byte must fail, because the signature
    // covers the exact byte length.
    EXPECT_FALSE(verify(archive, signature, test::key_setting(key)));
    test::write_text(archive, content + "x");
    EXPECT_FALSE(verify(archive, signature, test::key_setting(key)));
}

// Gives the `true` run the name "ED" (prehashed) and the `false` run the name "Ed".
INSTANTIATE_TEST_SUITE_P(PlainAndPrehashed, MinisignVerify, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ED" : "Ed"; });

TEST(MinisignKey, TheSettingIsTheKeyFilesBase64Of152Characters) {
    const auto key = test::make_key();
    const std::string setting = test::key_setting(key);
    // 152 characters: the 42-byte raw key encodes to 56 characters, the key file built around it
    // is 113 bytes, and ceil(113/3)·4 = 152.
    EXPECT_EQ(setting.size(), 152u);
    const auto read = read_public_key(setting);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->key_id, key.key_id);
    EXPECT_EQ(read->key, key.public_key);
}

// Keys and signatures made by the minisign program itself, when it is installed.
TEST(MinisignTool, ItsKeysAndSignaturesVerify) {
    // `command -v` returns nonzero when the program is not on the PATH, and the test is then
    // skipped instead of failing.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "minisign is not installed";
    }
    TempDir dir;
    const auto pub = dir.path / "key.pub";
    const auto sec = dir.path / "key.sec";
    const auto file = dir.path / "update.tar.gz";
    test::write_text(file, "archive bytes");
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    // `-W` leaves the secret key without a password, and stdin from /dev/null keeps minisign from
    // waiting for a prompt.
    ASSERT_EQ(
        std::system(("minisign -G -W -p " + pub.string() + " -s " + sec.string() + quiet).c_str()),
        0);
    // Signs once in minisign's default form and once with `-l`, the legacy form, so both algorithm
    // tags are checked against real tool output.
    for (const char* legacy : {"", " -l"}) {
        ASSERT_EQ(std::system(("minisign -S" + std::string(legacy) + " -s " + sec.string() +
                               " -m " + file.string() + " -t 'file:update.tar.gz'" + quiet)
                                  .c_str()),
                  0);
        // minisign writes the signature next to the file, with ".minisig" appended to its name.
        const std::string signature = test::read_text(file.string() + ".minisig");
        // Checks both text forms of the signature and key file: base64 first, as the manifest and
        // settings carry them, then raw.
        EXPECT_TRUE(verify(file, test::base64_of(signature), test::base64_of(test::read_text(pub))))
            << legacy;
        EXPECT_TRUE(verify(file, signature, test::read_text(pub))) << legacy;
    }
}

} // namespace
} // namespace velomar::host::updater
