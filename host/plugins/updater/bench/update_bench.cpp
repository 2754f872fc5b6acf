// Checks a manifest and verifies a signed archive, as the updater does before an install, for
// archives of 10 MB and 100 MB: time and peak memory of each check in a child process of its own,
// beside the minisign program verifying the same file when it is installed; and unpacking
// archives of many deep entries, beside tar unpacking the same file.
//
//   velomar_update_bench [work folder]
#include "extract.hpp"
#include "manifest.hpp"
#include "minisign.hpp"
#include "update_fixtures.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sodium.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace velomar;
namespace fs = std::filesystem;

// Wall time from just before the fork to the reap, the child's peak resident set from wait4
// (kilobytes on Linux), and its exit code, or -1 when it did not exit normally.
struct Figures {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// A fresh fork per measurement makes the peak memory that child's own, not the bench's peak so
// far. _exit skips atexit handlers and stdio flushing, so text the parent buffered before the fork
// is not printed twice.
template <class Body> Figures in_child(Body body) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Figures figures;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peak_kib = usage.ru_maxrss;
    // Only the low eight bits of body's return survive.
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return figures;
}

// Exit code for the child: 0 when the signature holds, 2 when the manifest fails or offers nothing
// newer than 1.14.5, 3 when the key or signature text does not parse, 4 when verification fails.
int check_and_verify(const std::string& manifest, const std::string& key_setting,
                     const fs::path& archive) {
    using namespace velomar::host::updater;
    const auto offer = read_manifest(manifest, "1.14.5", false);
    if (!offer || !offer->has_value()) {
        return 2;
    }
    const auto key = read_public_key(key_setting);
    const auto signature = read_signature(offer.value()->signature);
    if (!key || !signature) {
        return 3;
    }
    const int fd = open(archive.c_str(), O_RDONLY);
    const auto verified = verify_file(fd, signature.value(), key.value());
    close(fd);
    return verified ? 0 : 4;
}

// `count` empty files, each `depth` components deep (the bundle folder's included), beside the
// launcher.
void write_deep_archive(const fs::path& archive, int count, int depth) {
    // The depth counts the bundle folder and the file name. Depth 4 gives "Velomar.app/d/d/f0",
    // with two "d" folders from i = 2 and 3. A depth of 2 or less puts the files straight in
    // Velomar.app.
    std::string folders = "Velomar.app/";
    for (int i = 2; i < depth; ++i) {
        folders += "d/";
    }
    std::vector<test::ArchiveEntry> entries = {
        test::folder("Velomar.app"), test::file("Velomar.app/velomar", "#!/bin/sh\n", 0755)};
    for (int i = 0; i < count; ++i) {
        entries.push_back(test::file(folders + "f" + std::to_string(i), ""));
    }
    test::write_archive(archive, entries);
}

// Unpacks the same archive twice into an emptied folder, first with extract_archive under default
// limits and then with tar, one row each. Exit code 1 is extract_archive's refusal, kept apart
// from other failures.
void unpack_deep(const fs::path& work, int count, int depth) {
    const fs::path archive = work / "velomar-bench-deep.tar.gz";
    write_deep_archive(archive, count, depth);
    const fs::path into = work / "velomar-bench-deep";
    const auto fresh = [&] {
        std::system(("rm -rf '" + into.string() + "'").c_str());
        fs::create_directories(into);
    };
    fresh();
    const auto ours = in_child([&] {
        const int fd = open(archive.c_str(), O_RDONLY);
        const auto done = velomar::host::updater::extract_archive(fd, into, "Velomar.app", {});
        return done ? 0 : 1;
    });
    const std::string label = std::to_string(count) + " x " + std::to_string(depth) + " deep";
    std::printf("%-17s %-22s %10.3f %14ld  %s\n", label.c_str(), "updater unpack", ours.seconds,
                ours.peak_kib,
                ours.status == 0   ? "unpacked"
                : ours.status == 1 ? "refused"
                                   : "FAILED");
    fresh();
    const std::string command =
        "tar -xzf '" + archive.string() + "' -C '" + into.string() + "' >/dev/null 2>&1";
    const auto peer = in_child([&] {
        // The exec makes tar replace the shell, so the reaped child that is measured is tar
        // itself, not a shell around it. 127 comes back only if execl fails.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
        return 127;
    });
    std::printf("%-17s %-22s %10.3f %14ld  %s\n", label.c_str(), "tar -xzf (peer)", peer.seconds,
                peer.peak_kib, peer.status == 0 ? "unpacked" : "FAILED");
    std::system(("rm -rf '" + into.string() + "'").c_str());
    fs::remove(archive);
}

} // namespace

int main(int argc, char** argv) {
    // Archives and keys go in the folder named by the first argument, else in the system temporary
    // folder.
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const bool have_minisign = std::system("command -v minisign >/dev/null 2>&1") == 0;
    const auto key = test::make_key();
    const std::string setting = test::key_setting(key);
    std::printf("%-8s %-22s %10s %14s\n", "archive", "check", "seconds", "peak RSS KiB");
    for (const std::uint64_t megabytes : {10ull, 100ull}) {
        const fs::path archive = work / ("velomar-bench-" + std::to_string(megabytes) + ".tar.gz");
        // One payload file of megabytes << 20 bytes: 10 << 20 = 10,485,760 and 100 << 20 =
        // 104,857,600.
        test::write_archive(archive,
                            {test::folder("Velomar.app"),
                             test::ArchiveEntry{test::ArchiveEntry::Kind::File,
                                                "Velomar.app/payload", "", 0644, megabytes << 20}});
        const std::string signature = test::sign_file(key, archive, true);
        // Version 1.15.0 is newer than the 1.14.5 that check_and_verify passes, so a verified
        // offer is expected. The signature field holds the base64 of the signature file's text.
        const std::string manifest =
            R"({"version":"1.15.0","notes":"","pub_date":"2026-01-01T00:00:00Z",)"
            R"("platforms":{"linux-x86_64":{"url":"https://u.example/a.tar.gz","signature":")" +
            test::base64_of(signature) + R"("}}})";
        const auto ours = in_child([&] { return check_and_verify(manifest, setting, archive); });
        std::printf("%5llu MB %-22s %10.3f %14ld%s\n", static_cast<unsigned long long>(megabytes),
                    "manifest + verify (ED)", ours.seconds, ours.peak_kib,
                    ours.status == 0 ? "" : "  FAILED");
        if (have_minisign) {
            const fs::path pub = work / "velomar-bench.pub";
            // The key setting is base64 of a minisign public key file, decoded here into the file
            // that minisign -p reads. Decoded text is never longer than its base64, so a buffer of
            // that size holds it before the cut to the decoded length.
            test::write_text(pub, [&] {
                const std::string file = setting; // base64 of the key file
                std::string text(file.size(), '\0');
                std::size_t size = 0;
                sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(),
                                  file.data(), file.size(), nullptr, &size, nullptr,
                                  sodium_base64_VARIANT_ORIGINAL);
                text.resize(size);
                return text;
            }());
            // minisign -V looks for the signature at the file's name plus .minisig unless told
            // otherwise.
            test::write_text(archive.string() + ".minisig", signature);
            const std::string command = "minisign -V -q -p " + pub.string() + " -m " +
                                        archive.string() + " >/dev/null 2>&1";
            const auto peer = in_child([&] {
                execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
                return 127;
            });
            std::printf("%5llu MB %-22s %10.3f %14ld%s\n",
                        static_cast<unsigned long long>(megabytes), "minisign -V (peer)",
                        peer.seconds, peer.peak_kib, peer.status == 0 ? "" : "  FAILED");
            fs::remove(archive.string() + ".minisig");
            fs::remove(pub);
        }
        fs::remove(archive);
    }
    std::printf("\n%-17s %-22s %10s %14s\n", "archive", "unpack", "seconds", "peak RSS KiB");
    // Many entries at the depth bound, then far past it.
    unpack_deep(work, 2000, static_cast<int>(velomar::host::updater::ExtractLimits{}.max_depth));
    // 2000 components is far past the default bound, so extract_archive refuses at the first deep
    // entry, before writing it, and its row reads "refused". tar's row shows whether tar unpacked
    // the archive.
    unpack_deep(work, 2000, 2000);
    return 0;
}
