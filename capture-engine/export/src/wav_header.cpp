/*
 * Finds where a WAV or RF64 file's samples start, their format and how many whole frames are
 * there, by walking the RIFF chunks with positioned reads. Unfinished files are accepted: a data
 * chunk whose size was never written, or lags behind the bytes on disk, counts what is actually
 * present. ticksFromSeconds turns seconds into the export's ticks.
 */
#include "mirvo/audio_export.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace mirvo::audio {
namespace {

// unique_ptr calls the deleter only for a non-null FILE, so a failed fopen is never closed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint64_t le64(const unsigned char* p) {
    return le32(p) | std::uint64_t(le32(p + 4)) << 32;
}

// A short read counts as failure, so no caller parses a half-filled buffer.
bool readAt(std::FILE* file, std::int64_t offset, void* buffer, std::size_t size) {
    return fseeko(file, offset, SEEK_SET) == 0 && std::fread(buffer, 1, size, file) == size;
}

// Four printable ASCII characters; anything else marks garbage, or sample bytes where a following
// chunk was looked for.
bool isChunkId(const unsigned char* id) {
    for (int i = 0; i < 4; ++i) {
        if (id[i] < 0x20 || id[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Fills the sample layout from a "fmt " chunk; false for codecs other than PCM and float.
bool readFormat(const unsigned char* fmt, std::uint32_t size, WavLayout& layout) {
    // The basic format fields take 16 bytes; an extensible header needs all 40 to reach its
    // sub-format.
    if (size < 16) {
        return false;
    }
    std::uint16_t tag = le16(fmt);
    if (tag == kFormatExtensible) {
        if (size < 40) {
            return false;
        }
        tag = le16(fmt + 24); // first two bytes of the sub-format GUID
    }
    layout.channels = le16(fmt + 2);
    layout.sampleRate = static_cast<int>(le32(fmt + 4));
    layout.blockAlign = le16(fmt + 12);
    layout.bitsPerSample = le16(fmt + 14);
    layout.isFloat = tag == kFormatFloat;
    const bool pcmBits = layout.bitsPerSample == 8 || layout.bitsPerSample == 16 ||
                         layout.bitsPerSample == 24 || layout.bitsPerSample == 32;
    const bool floatBits = layout.bitsPerSample == 32 || layout.bitsPerSample == 64;
    // PCM passes at 8, 16, 24 or 32 bits and float at 32 or 64; any other tag is refused.
    if (!(tag == kFormatPcm && pcmBits) && !(tag == kFormatFloat && floatBits)) {
        return false;
    }
    // Frames are counted and seeked by blockAlign, so it must match the fields: 2 channels of 24
    // bits give 6.
    return layout.channels >= 1 && layout.channels <= 32 && layout.sampleRate >= 1000 &&
           layout.sampleRate <= 768000 &&
           layout.blockAlign == layout.channels * layout.bitsPerSample / 8;
}

} // namespace

std::optional<WavLayout> readWavLayout(const std::filesystem::path& path) {
    std::error_code ec;
    const auto fileSize = std::filesystem::file_size(path, ec);
    if (ec || fileSize < 12) {
        return std::nullopt;
    }
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    const auto total = static_cast<std::int64_t>(fileSize);
    std::array<unsigned char, 12> riff{};
    if (!readAt(file.get(), 0, riff.data(), riff.size()) ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    // RF64 has the same layout but keeps its 64-bit sizes in a ds64 chunk.
    const bool rf64 = std::memcmp(riff.data(), "RF64", 4) == 0;
    if (!rf64 && std::memcmp(riff.data(), "RIFF", 4) != 0) {
        return std::nullopt;
    }

    WavLayout layout;
    bool haveFormat = false;
    std::optional<std::uint64_t> ds64DataSize;
    std::int64_t position = 12;
    while (position + 8 <= total) {
        std::array<unsigned char, 8> header{};
        if (!readAt(file.get(), position, header.data(), header.size()) ||
            !isChunkId(header.data())) {
            return std::nullopt;
        }
        const std::uint32_t size = le32(header.data() + 4);
        const std::int64_t body = position + 8;
        if (std::memcmp(header.data(), "data", 4) == 0) {
            // The fmt chunk must come before data, since frames depend on blockAlign.
            if (!haveFormat) {
                return std::nullopt;
            }
            const std::int64_t present = total - body;
            std::int64_t declared = size;
            // In RF64 a data size of all ones means the real size is in ds64; it is capped to fit
            // the signed count.
            if (rf64 && size == 0xFFFFFFFFu && ds64DataSize) {
                declared = static_cast<std::int64_t>(
                    std::min<std::uint64_t>(*ds64DataSize, std::uint64_t(INT64_MAX)));
            }
            std::int64_t bytes = present;
            // A plain RIFF size of all ones reads as never written, so the bytes present count.
            if (declared > 0 && declared < present && !(size == 0xFFFFFFFFu && !rf64)) {
                // Data that runs past the declared size belongs to the recording unless a
                // well-formed chunk follows: a writer that was killed left the size behind.
                const std::int64_t next = body + declared + (declared & 1);
                std::array<unsigned char, 8> after{};
                if (next + 8 <= total && readAt(file.get(), next, after.data(), after.size()) &&
                    isChunkId(after.data()) &&
                    next + 8 + std::int64_t(le32(after.data() + 4)) <= total) {
                    bytes = declared;
                }
            }
            layout.dataOffset = body;
            // Integer division drops a trailing partial frame: 9601 bytes of 2-byte frames give
            // 4800.
            layout.frames = bytes / layout.blockAlign;
            return layout;
        }
        if (size > std::uint32_t(INT32_MAX) || body + std::int64_t(size) > total) {
            return std::nullopt; // only the data chunk may be cut short
        }
        if (std::memcmp(header.data(), "fmt ", 4) == 0) {
            std::array<unsigned char, 64> fmt{};
            // At most 64 bytes are read; readFormat looks no further than byte 40, and a shorter
            // chunk leaves zeros after it.
            const auto length = std::min<std::uint32_t>(size, fmt.size());
            if (!readAt(file.get(), body, fmt.data(), length) ||
                !readFormat(fmt.data(), size, layout)) {
                return std::nullopt;
            }
            haveFormat = true;
        } else if (rf64 && std::memcmp(header.data(), "ds64", 4) == 0 && size >= 16) {
            std::array<unsigned char, 16> ds64{};
            if (!readAt(file.get(), body, ds64.data(), ds64.size())) {
                return std::nullopt;
            }
            // The data size follows the 8-byte RIFF size in the ds64 body.
            ds64DataSize = le64(ds64.data() + 8);
        }
        // Chunk bodies are padded to an even length, so an odd size advances one extra byte.
        position = body + size + (size & 1);
    }
    return std::nullopt;
}

std::int64_t ticksFromSeconds(double seconds) {
    // NaN and infinities give 0 ticks; other values are clamped to ±1e12 s, scaled and rounded to
    // the nearest tick.
    if (!std::isfinite(seconds)) {
        return 0;
    }
    constexpr double kLimit = 1e12; // far beyond any recording, well inside the 64-bit range
    return std::llround(std::clamp(seconds, -kLimit, kLimit) * double(kTicksPerSecond));
}

} // namespace mirvo::audio
