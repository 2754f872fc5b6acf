// Upload chunks of a recording folder: AAC files in M4A, "chunk-%03d.m4a", at most 20 MiB each.
//
// The folder is the whole state: every function reads what it needs from it at each call. All
// run on the calling thread and block it while an export works; a prepare and the conversion of
// a rotation take the folder's conversion lock, so one conversion of a folder runs at a time.
#pragma once

#include "result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mirvo/audio_export.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::MirvoChunks {

inline constexpr std::uintmax_t kChunkSizeLimit = 20971520; // 20 MiB
inline constexpr const char* kChunkContentType = "audio/mp4";
// The highest index the upload's folder scan reads; no chunk is made beyond it.
inline constexpr std::int64_t kHighestChunkIndex = 4294967295;

// WAV inputs that play in parallel from time zero; the composition lasts as long as the longest.
struct Composition {
    std::vector<std::filesystem::path> inputs;
    double durationSeconds = 0;
};

struct ChunkEntry {
    std::int64_t index = 0;
    std::string filename;
    std::uintmax_t byteSize = 0;
    std::int64_t durationSeconds = 0;
};

// Writes the span [start, start + duration) of a composition as an M4A file at destination.
using Exporter = std::function<Result<void>(const Composition&, const std::filesystem::path&,
                                            double start, double duration)>;

struct ChunkSettings {
    std::uintmax_t sizeLimit = kChunkSizeLimit;
    std::chrono::steady_clock::duration exportTimeLimit = std::chrono::seconds(180);
    audio::EncoderSettings encoder;
    Exporter exporter; // empty: the AAC exporter (exportM4A)
};

// "chunk-%03d.m4a" of the index (a negative index keeps its sign: chunk--05.m4a).
std::string chunkFileName(std::int64_t index);
std::filesystem::path chunkURL(const std::filesystem::path& folder, std::int64_t index);

// A base-10 index: optional sign, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseChunkIndex(std::string_view text);

// Indices of the folder's chunk files by name (case-insensitive), ascending; equal indices of
// differently written names all stay. A folder that cannot be listed gives none.
std::vector<std::int64_t> existingChunkIndices(const std::filesystem::path& folder);
ChunkEntry chunkEntry(const std::filesystem::path& folder, std::int64_t index);
std::vector<ChunkEntry> listChunks(const std::filesystem::path& folder);
// The folder's chunk list as compact JSON; "[]" when it cannot be made.
std::string listChunksJSON(const std::filesystem::path& folder);

// Inputs lasting more than 0.05 s that hold audio; code 8 when none does.
Result<Composition> composeTracks(const std::vector<std::filesystem::path>& inputs);

// One export of the span; removes whatever was at destination first. Bounded by the settings'
// time limit.
Result<void> exportM4A(const Composition& composition, const std::filesystem::path& destination,
                       double start, double duration, const ChunkSettings& settings = {});
// An export is accepted only when it reads back as an M4A file of the duration asked for.
Result<void> checkExportedChunk(const std::filesystem::path& file, double seconds);
// Indices 0 to kHighestChunkIndex; any other is refused with a text that says so.
Result<void> checkChunkIndex(std::int64_t index);
// The exporter's outcome as this module reports it.
Result<void> exportCompletion(const audio::ExportResult& outcome);

// Exports the span, shortening its end until the file lies within the size limit; returns the
// duration the accepted chunk covers. The file appears at destination only once complete and
// accepted; until then it is written under a name that no chunk listing matches.
Result<double> exportUnderSizeLimit(const Composition& composition,
                                    const std::filesystem::path& destination, double start,
                                    double requested, const ChunkSettings& settings = {});

// Mixes a rotated pair into its chunk; a pair of which neither file exists gives nothing.
Result<void> convertPair(const std::filesystem::path& mic, const std::filesystem::path& system,
                         const std::filesystem::path& destination,
                         const ChunkSettings& settings = {});

// What a leftover pass could not convert: pairs that hold audio whose export failed (a full
// disk, a time-out). A pair without audio to cut is no failure.
struct LeftoverPass {
    std::optional<CaptureError> failure;     // the first pair's
    std::optional<std::int64_t> highestLeft; // the highest index still without its chunk
};

// Converts every rotated pair without a chunk file; one pair's failure does not stop the others.
LeftoverPass convertLeftoverPairs(const std::filesystem::path& folder,
                                  const ChunkSettings& settings = {});

// mirvo.wav alone when present, else mic.wav and system.wav as far as they exist.
std::vector<std::filesystem::path> currentRecordingFiles(const std::filesystem::path& folder);

// Converts leftover pairs, then cuts the current recording into chunks of at most 600 s after
// the highest chunk index and the highest pair left without its chunk, whose index stays its own.
// Audio that an earlier run already cut is not cut again. Fails when any audio is left uncut.
Result<void> prepareChunks(const std::filesystem::path& folder, const ChunkSettings& settings = {});

} // namespace mirvo::MirvoChunks
