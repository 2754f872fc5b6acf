/*
 * Reads one recording folder back as base64 audio for a single JSON answer. choose_source picks
 * the file. A WAV source is swapped for send.m4a beside it: an existing non-empty one is reused,
 * otherwise compress makes one with the converter in a scratch folder and renames it into place.
 * read_all then loads the chosen file, checking against the inline limit before and during the
 * read. encode_base64 and audio_mime_type fill a LocalAudio, which write_local_audio serialises.
 */
#include "local_audio.hpp"

#include "c_text.hpp"
#include "file_info.hpp"
#include "local_ref.hpp"
#include "posix_file.hpp"
#include "system_text.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mirvo::plugin {
namespace {

// Joined to the running executable's folder by bundled_converter_path.
constexpr const char* kConverterName = "mirvo-audio-convert";
// Matched against extensions only after ASCII lowering, so "WAV" and "Wav" count as "wav".
constexpr std::array<std::string_view, 7> kAudioExtensions = {"wav", "mp3",  "m4a", "mp4",
                                                              "ogg", "wave", "webm"};

// A private folder for one conversion; removed with whatever it still holds.
class ScratchFolder {
public:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Errors from remove_all go into `ec` and are ignored, so the destructor does not throw.
    // Anything still inside, such as a partial converter output, goes with the folder.
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The part after the last dot of the last component; none without a dot or when the only
// dot opens the name.
std::optional<std::string_view> extension_of(std::string_view name) {
    // Only the last component counts, so a dot in a folder name is never taken as an extension;
    // "a.b/c" has none.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // ".." would otherwise answer an empty extension from its second dot. "x." still answers an
    // empty extension, and "a/b.WAV" answers "WAV".
    if (name == "..") {
        return std::nullopt;
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

std::optional<std::string> audio_extension(std::string_view name) {
    const auto extension = extension_of(name);
    // Text that is not valid UTF-8 is never lowered or compared; it simply matches no audio type.
    if (!extension || !is_valid_utf8(*extension)) {
        return std::nullopt;
    }
    std::string lower = ascii_lower(*extension);
    for (const std::string_view known : kAudioExtensions) {
        if (lower == known) {
            return lower;
        }
    }
    return std::nullopt;
}

// Uses stat rather than lstat, so a link reports the size and mode of its target.
std::optional<struct stat> stat_following(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info;
}

bool fits_inline(std::uint64_t size) {
    // The length of the padded base64 text, 4 × ceil(size / 3), must stay strictly below the
    // limit. For example, 27,524,733 bytes encode to 36,699,644 characters and pass, while
    // 27,524,734 bytes encode to 36,699,648, equal to the limit, and are refused.
    return (size + 2) / 3 * 4 < kInlineBase64Limit;
}

// mirvo.wav, else the largest entry with an audio extension (send.m4a never); ties keep the
// entry listed first.
Result<std::filesystem::path> choose_source(const std::filesystem::path& folder) {
    // mirvo.wav wins whatever its size, as long as a regular file (links followed) stands there.
    if (std::filesystem::path preferred = folder / "mirvo.wav";
        is_regular_file_following(preferred)) {
        return preferred;
    }
    std::optional<std::string> kept;
    std::uint64_t kept_size = 0;
    const auto listed = read_folder(folder, [&](const FolderEntry& entry) {
        const std::string_view name = entry.name;
        // Skipping send.m4a keeps this step's own compressed output from being chosen as a source.
        if (is_valid_utf8(name) && ascii_lower(name) == "send.m4a") {
            return;
        }
        if (!audio_extension(name)) {
            return;
        }
        const std::uint64_t size = entry.own_size();
        // Strict `>` means a later entry of equal size never replaces one already kept. The first
        // entry is kept even at size 0.
        if (!kept || size > kept_size) {
            kept = std::string(name);
            kept_size = size;
        }
    });
    // A failed listing is reported even if some entries were already kept.
    if (!listed) {
        return fail(listed.error());
    }
    if (!kept) {
        return fail(kNoLocalAudio);
    }
    return folder / *kept;
}

// Runs the converter into a private scratch folder and moves the result into place as
// send.m4a, so that two readers of one recording never write the same file. The answered
// descriptor stays valid even if another reader replaces send.m4a afterwards.
Result<std::optional<int>> compress(const std::filesystem::path& source,
                                    const std::filesystem::path& output,
                                    const std::string& converter, ProcessLauncher& launcher) {
    // The scratch folder sits beside the output, so the final rename stays within one file system.
    std::string pattern = (output.parent_path() / ".send-XXXXXX").native();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(system_text(errno));
    }
    // Declared before the converter runs, so every return below, successful or not, removes the
    // scratch folder.
    const ScratchFolder scratch{std::filesystem::path(pattern)};
    const std::filesystem::path written = scratch.path() / output.filename();
    const auto exited = launcher.run(converter, {"-f", "m4af", "-d", "aac", "-b", "48000", "-c",
                                                 "1", source.native(), written.native()});
    if (!exited) {
        return fail(exited.error());
    }
    // A false exit value and a missing output are reported alike as a compression failure.
    if (!exited.value() || !is_regular_file_following(written)) {
        return fail(kCompressFailed);
    }
    // Opened before the rename, so the descriptor refers to the file this call wrote, even if
    // send.m4a is later replaced.
    const int fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(system_text(errno));
    }
    if (::rename(written.c_str(), output.c_str()) != 0) {
        // errno is saved first because close may overwrite it.
        const int code = errno;
        ::close(fd);
        return fail(system_text(code));
    }
    return std::optional<int>(fd);
}

Result<std::string> read_all(int fd) {
    struct stat info {};
    // fstat on the descriptor sizes the very file that is read, even if the path has since
    // changed.
    if (::fstat(fd, &info) != 0) {
        return fail(system_text(errno));
    }
    // Refuse early what could never be answered, rather than holding it in memory first.
    if (!fits_inline(static_cast<std::uint64_t>(info.st_size))) {
        return fail(kRecordingTooLarge);
    }
    std::string bytes;
    // The stat size only guides the reservation. The loop reads until end of file, whatever the
    // size turns out to be.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 1 << 16> block{};
    for (;;) {
        // Reads 64 KiB at a time. Reads interrupted by a signal (EINTR) are retried, and any other
        // read error fails.
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_text(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.append(block.data(), static_cast<std::size_t>(n));
        // Checked again after each block, because the file may have grown past its stat size since
        // fstat.
        if (!fits_inline(bytes.size())) {
            return fail(kRecordingTooLarge);
        }
    }
    return bytes;
}

} // namespace

std::string encode_base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output length: every started group of three bytes yields four characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Full three-byte groups become four six-bit indices each.
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const auto c = static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[a >> 2]);
        out.push_back(kAlphabet[((a & 0x03) << 4) | (b >> 4)]);
        out.push_back(kAlphabet[((b & 0x0F) << 2) | (c >> 6)]);
        out.push_back(kAlphabet[c & 0x3F]);
    }
    // One or two leftover bytes are zero-padded and closed with "=". For example, "M" gives "TQ=="
    // and "Ma" gives "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        // With one leftover byte, `b` is 0, so the second character carries only the low bits of
        // `a`.
        const auto b = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        out.push_back(kAlphabet[a >> 2]);
        out.push_back(kAlphabet[((a & 0x03) << 4) | (b >> 4)]);
        out.push_back(rest == 2 ? kAlphabet[(b & 0x0F) << 2] : '=');
        out.push_back('=');
    }
    return out;
}

std::string audio_mime_type(std::string_view filename) {
    const auto extension = extension_of(filename);
    // Names without an extension, or whose extension is not UTF-8, fall back to the generic binary
    // type.
    if (!extension || !is_valid_utf8(*extension)) {
        return "application/octet-stream";
    }
    const std::string lower = ascii_lower(*extension);
    if (lower == "wav" || lower == "wave") {
        return "audio/wav";
    }
    if (lower == "mp3") {
        return "audio/mpeg";
    }
    if (lower == "m4a" || lower == "mp4") {
        return "audio/mp4";
    }
    if (lower == "ogg") {
        return "audio/ogg";
    }
    if (lower == "webm") {
        return "audio/webm";
    }
    return "application/octet-stream";
}

Result<std::filesystem::path> check_inline_size(const std::filesystem::path& path,
                                                const std::string& failure) {
    const auto info = stat_following(path);
    // A path that cannot be stat'ed counts as size 0 and therefore passes.
    const std::uint64_t size = info ? static_cast<std::uint64_t>(info->st_size) : 0;
    if (!fits_inline(size)) {
        return fail(failure);
    }
    return path;
}

std::filesystem::path bundled_converter_path() {
    std::error_code ec;
    // If the link cannot be read, the result is just the converter's bare name, a relative path.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : self.parent_path()) / kConverterName;
}

Result<LocalAudio> read_audio_blocking(const Result<std::filesystem::path>& listens,
                                       std::string_view local_ref, const std::string& converter,
                                       ProcessLauncher& launcher) {
    if (!listens) {
        return fail(listens.error());
    }
    const auto accepted = validate_local_ref(local_ref);
    if (!accepted) {
        return fail(accepted.error());
    }
    // Validation allows the reference only as a single component directly below listens.
    const std::filesystem::path folder = listens.value() / accepted.value();
    // The system would cut the path at an inner NUL and reach another folder.
    if (const auto checked = to_c_string(path_text(folder)); !checked) {
        return fail(checked.error());
    }
    // The source is chosen before any conversion, so a reused send.m4a is never the candidate
    // itself.
    const auto source = choose_source(folder);
    if (!source) {
        return fail(source.error());
    }
    std::filesystem::path to_read = source.value();
    std::optional<int> converted_fd;
    const auto extension = audio_extension(to_read.filename().native());
    // Only WAV sources are compressed; other audio types are read as they are.
    if (extension == "wav" || extension == "wave") {
        const std::filesystem::path output = to_read.parent_path() / "send.m4a";
        const auto existing = stat_following(output);
        // An empty or non-regular send.m4a, for example one left by an interrupted run, is not
        // reused.
        if (existing && S_ISREG(existing->st_mode) && existing->st_size > 0) {
            to_read = output;
        } else {
            std::error_code ignored;
            // Clears whatever stands at send.m4a before converting. A failure here is ignored,
            // because the later rename replaces the path anyway.
            std::filesystem::remove(output, ignored);
            auto compressed = compress(to_read, output, converter, launcher);
            if (compressed) {
                converted_fd = compressed.value();
                to_read = output;
            } else {
                // When compression fails, the uncompressed WAV is still sent if it fits. Otherwise
                // the answer is the compression's failure, not a size failure.
                const auto fallback = check_inline_size(to_read, compressed.error());
                if (!fallback) {
                    return fail(fallback.error());
                }
            }
        }
    }
    // The FileDescriptor owns either the converted descriptor or a fresh one, so both are closed
    // on every path out.
    const FileDescriptor fd(converted_fd ? *converted_fd
                                         : ::open(to_read.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(system_text(errno));
    }
    auto bytes = read_all(fd.get());
    if (!bytes) {
        return fail(bytes.error());
    }
    LocalAudio audio;
    const std::string name = to_read.filename().native();
    // A name that is not UTF-8 is answered as "mirvo.wav", and the content type below follows the
    // answered name.
    audio.filename = is_valid_utf8(name) ? name : "mirvo.wav";
    audio.content_type = audio_mime_type(audio.filename);
    // The raw byte count, not the length of the base64 text.
    audio.byte_size = bytes->size();
    audio.audio_base64 = encode_base64(bytes.value());
    return audio;
}

std::string write_local_audio(const LocalAudio& audio) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["audioBase64"] = audio.audio_base64;
    out["filename"] = audio.filename;
    out["contentType"] = audio.content_type;
    out["byteSize"] = audio.byte_size;
    // ordered_json keeps the insertion order of the keys. The replace handler substitutes invalid
    // UTF-8 in the strings instead of throwing.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace mirvo::plugin
