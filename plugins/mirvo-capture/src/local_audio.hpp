// One recording read back as base64 audio: the source choice, the WAV compression by the
// bundle's converter, and the inline size limit of one answer.
#pragma once

#include "child_process.hpp"
#include "plugin_result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvo::plugin {

inline constexpr const char* kRecordingTooLarge = "Recording is too large to send.";
inline constexpr const char* kCompressFailed = "Could not compress the recording.";
inline constexpr const char* kNoLocalAudio = "No local audio file.";
// Base64 texts must stay below this many characters (35 x 1,048,576 - 512).
inline constexpr std::uint64_t kInlineBase64Limit = 36'699'648;

struct LocalAudio {
    std::string audio_base64;
    std::string filename;
    std::string content_type;
    std::uint64_t byte_size = 0;
};

// RFC 4648 standard alphabet with "=" padding, no line breaks.
std::string encode_base64(std::string_view bytes);

// The media type of the name's extension (ASCII letters in any case).
std::string audio_mime_type(std::string_view filename);

// The path when 4 x ceil(size / 3) (size following links; unreadable counts as 0) stays below
// the inline limit, else the given failure text.
Result<std::filesystem::path> check_inline_size(const std::filesystem::path& path,
                                                const std::string& failure);

// The converter program of the application bundle: beside the running executable.
std::filesystem::path bundled_converter_path();

// `converter` is run like /usr/bin/afconvert: -f m4af -d aac -b 48000 -c 1 <source> <output>.
Result<LocalAudio> read_audio_blocking(const Result<std::filesystem::path>& listens,
                                       std::string_view local_ref, const std::string& converter,
                                       ProcessLauncher& launcher);

// Compact JSON with the keys audioBase64, filename, contentType, byteSize in this order.
std::string write_local_audio(const LocalAudio& audio);

} // namespace mirvo::plugin
