#include "chunks.hpp"

#include "capture_error.hpp"
#include "chunks_cut_record.hpp"
#include "conversion_lock.hpp"
#include "json_text.hpp"
#include "pending_rotation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvo::MirvoChunks {
namespace {

constexpr double kShortestInput = 0.05;   // seconds; shorter inputs hold no usable audio
constexpr double kSegmentSeconds = 600;   // longest chunk cut from the current recording
constexpr double kShortestPairSpan = 0.1; // a rotated pair is exported at least this long

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return lower;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The name an export is written under until it is accepted: its own to this export, so no other
// export can touch it, and ending in ".part", so no chunk listing takes a half-written file for a
// chunk.
std::filesystem::path partialURL(const std::filesystem::path& destination) {
    static std::atomic<std::uint64_t> exports{0};
    auto partial = destination;
    // Appended piece by piece: "." + std::to_string(...) makes GCC 12 see a false overlap
    // (-Wrestrict) under Debian's fortified release flags.
    partial += ".";
    partial += std::to_string(::getpid());
    partial += "-";
    partial += std::to_string(++exports);
    partial += ".part";
    return partial;
}

// Puts an accepted export in place: owner-only, as the WAV files (the encoder's file takes the
// umask's mode, and a copy of the folder keeps whatever mode it has), on disk, then under its
// chunk name.
Result<void> publish(const std::filesystem::path& partial, const std::filesystem::path& target) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    const bool narrowed = fd >= 0 ? ::fchmod(fd, 0600) == 0 : ::chmod(partial.c_str(), 0600) == 0;
    const int narrowError = errno;
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (!narrowed) {
        removeQuietly(partial);
        return systemError(narrowError);
    }
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        const int error = errno;
        removeQuietly(partial);
        return systemError(error);
    }
    return {};
}

std::optional<std::uintmax_t> fileSize(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return size;
}

// The index of a rotated file name (mic-NNN.wav, system-NNN.wav), as the leftover pass reads it.
std::optional<std::int64_t> rotatedPairIndex(const std::string& name) {
    const std::string lower = lowerAscii(name);
    std::string_view rest(lower);
    if (rest.starts_with("mic-")) {
        rest.remove_prefix(4);
    } else if (rest.starts_with("system-")) {
        rest.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    if (!endsWith(rest, ".wav")) {
        return std::nullopt;
    }
    rest.remove_suffix(4);
    if (rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // The number comes from the name as written: an upper-case extension stays and the
    // name is skipped.
    std::string last = name.substr(name.rfind('-') + 1);
    for (auto at = last.find(".wav"); at != std::string::npos; at = last.find(".wav")) {
        last.erase(at, 4);
    }
    return parseChunkIndex(last);
}

// A pair whose files hold no audio to cut: nothing is lost by leaving it.
bool holdsNoAudio(const CaptureError& error) {
    return error.domain == kCaptureDomain &&
           error.code == static_cast<int>(CaptureErrorCode::noLeftoverAudio);
}

} // namespace

std::string chunkFileName(std::int64_t index) {
    return numberedFileName("chunk-", index, ".m4a");
}

std::filesystem::path chunkURL(const std::filesystem::path& folder, std::int64_t index) {
    return folder / chunkFileName(index);
}

std::optional<std::int64_t> parseChunkIndex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate downwards so that the most negative value reads too.
    std::int64_t value = 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::vector<std::int64_t> existingChunkIndices(const std::filesystem::path& folder) {
    std::vector<std::int64_t> indices;
    for (const auto& name : folderNames(folder)) {
        const std::string lower = lowerAscii(name);
        if (lower.size() < 10 || !lower.starts_with("chunk-") || !endsWith(lower, ".m4a")) {
            continue;
        }
        if (const auto index =
                parseChunkIndex(std::string_view(lower).substr(6, lower.size() - 10))) {
            indices.push_back(*index);
        }
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

ChunkEntry chunkEntry(const std::filesystem::path& folder, std::int64_t index) {
    const auto url = chunkURL(folder, index);
    ChunkEntry entry;
    entry.index = index;
    entry.filename = url.filename().string();
    entry.byteSize = fileSize(url).value_or(0);
    const double seconds = audio::containerDurationSeconds(url).value_or(0);
    if (std::isfinite(seconds) && seconds > 0) {
        entry.durationSeconds = std::llround(std::min(seconds, 1e15));
    }
    return entry;
}

std::vector<ChunkEntry> listChunks(const std::filesystem::path& folder) {
    std::vector<ChunkEntry> entries;
    for (const std::int64_t index : existingChunkIndices(folder)) {
        entries.push_back(chunkEntry(folder, index));
    }
    return entries;
}

std::string listChunksJSON(const std::filesystem::path& folder) {
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : listChunks(folder)) {
            list.push_back({{"index", entry.index},
                            {"filename", entry.filename},
                            {"contentType", kChunkContentType},
                            {"byteSize", entry.byteSize},
                            {"durationSeconds", entry.durationSeconds}});
        }
        return compactJson(list);
    } catch (const std::exception&) {
        return "[]";
    }
}

Result<Composition> composeTracks(const std::vector<std::filesystem::path>& inputs) {
    Composition composition;
    for (const auto& input : inputs) {
        const auto layout = audio::readWavLayout(input);
        if (!layout) {
            continue; // no audio track in it
        }
        const double seconds = layout->seconds();
        if (!std::isfinite(seconds) || seconds <= kShortestInput) {
            continue;
        }
        composition.inputs.push_back(input);
        composition.durationSeconds = std::max(composition.durationSeconds, seconds);
    }
    if (composition.inputs.empty()) {
        return makeCaptureError(CaptureErrorCode::noLeftoverAudio, "No leftover audio to chunk.");
    }
    return composition;
}

Result<void> exportCompletion(const audio::ExportResult& outcome) {
    using audio::ExportStatus;
    switch (outcome.status) {
    case ExportStatus::completed:
        return {};
    case ExportStatus::timedOut:
        return makeCaptureError(CaptureErrorCode::exportTimedOut, "Audio export timed out.");
    default:
        break;
    }
    if (outcome.errnoValue != 0) {
        return systemError(outcome.errnoValue);
    }
    if (outcome.status == ExportStatus::notStarted) {
        return makeCaptureError(CaptureErrorCode::exportNotStarted,
                                "Could not start audio export.");
    }
    if (outcome.status == ExportStatus::failed && !outcome.text.empty()) {
        return foreignError("FFmpeg", static_cast<int>(CaptureErrorCode::exportFailed),
                            outcome.text);
    }
    return makeCaptureError(CaptureErrorCode::exportFailed, "Audio export failed.");
}

Result<void> exportM4A(const Composition& composition, const std::filesystem::path& destination,
                       double start, double duration, const ChunkSettings& settings) {
    removeQuietly(destination);
    audio::ExportRequest request;
    request.inputs = composition.inputs;
    request.destination = destination;
    request.startTicks = audio::ticksFromSeconds(start);
    request.durationTicks = audio::ticksFromSeconds(duration);
    request.encoder = settings.encoder;
    request.timeLimit = settings.exportTimeLimit;
    if (Result<void> exported = exportCompletion(audio::exportM4A(request)); !exported) {
        return exported;
    }
    Result<void> checked = checkExportedChunk(destination, duration);
    if (!checked) {
        removeQuietly(destination);
    }
    return checked;
}

Result<void> checkExportedChunk(const std::filesystem::path& file, double seconds) {
    // An AAC file lasts whole frames of 1,024 samples at 48 kHz.
    constexpr double kTolerance = 2 * 1024.0 / audio::kOutputSampleRate;
    const auto read = audio::containerDurationSeconds(file);
    if (!read || std::fabs(*read - seconds) > kTolerance) {
        return makeCaptureError(CaptureErrorCode::exportFailed, "Audio export failed.");
    }
    return {};
}

Result<void> checkChunkIndex(std::int64_t index) {
    if (index < 0 || index > kHighestChunkIndex) {
        return CaptureError{kCaptureDomain, 0,
                            "Chunk index out of range: the highest is " +
                                std::to_string(kHighestChunkIndex) + "."};
    }
    return {};
}

Result<double> exportUnderSizeLimit(const Composition& composition,
                                    const std::filesystem::path& destination, double start,
                                    double requested, const ChunkSettings& settings) {
    removeQuietly(destination); // a chunk exported again is replaced, never kept stale
    const auto partial = partialURL(destination);
    double duration = requested;
    while (true) {
        Result<void> exported = settings.exporter
                                    ? settings.exporter(composition, partial, start, duration)
                                    : exportM4A(composition, partial, start, duration, settings);
        if (!exported) {
            removeQuietly(partial);
            return exported.error();
        }
        const auto size = fileSize(partial);
        if (size && *size >= 1 && *size <= settings.sizeLimit) {
            if (Result<void> published = publish(partial, destination); !published) {
                return published.error();
            }
            return duration;
        }
        removeQuietly(partial);
        duration = std::max(duration * 0.5, duration - 30);
        if (duration <= 1.0) {
            return makeCaptureError(CaptureErrorCode::chunkTooLarge,
                                    "Could not compress a mirvo chunk under 20MB.");
        }
    }
}

Result<void> convertPair(const std::filesystem::path& mic, const std::filesystem::path& system,
                         const std::filesystem::path& destination, const ChunkSettings& settings) {
    std::vector<std::filesystem::path> inputs;
    if (fileExists(mic)) {
        inputs.push_back(mic);
    }
    if (fileExists(system)) {
        inputs.push_back(system);
    }
    if (inputs.empty()) {
        return {};
    }
    Result<Composition> composition = composeTracks(inputs);
    if (!composition) {
        return composition.error();
    }
    const double seconds = composition->durationSeconds;
    if (!std::isfinite(seconds) || seconds <= kShortestInput) {
        return {};
    }
    Result<double> written = exportUnderSizeLimit(composition.value(), destination, 0,
                                                  std::max(seconds, kShortestPairSpan), settings);
    if (!written) {
        return written.error();
    }
    return {};
}

LeftoverPass convertLeftoverPairs(const std::filesystem::path& folder,
                                  const ChunkSettings& settings) {
    std::set<std::int64_t> indices;
    for (const auto& name : folderNames(folder)) {
        if (const auto index = rotatedPairIndex(name)) {
            indices.insert(*index);
        }
    }
    LeftoverPass pass;
    for (const std::int64_t index : indices) {
        const auto destination = chunkURL(folder, index);
        if (!checkChunkIndex(index) || fileExists(destination)) {
            continue;
        }
        const PendingRotation pair = rotatedPair(folder, index);
        // One pair's failure must not hold up the others; the pair stays for a later pass.
        Result<void> converted = convertPair(pair.mic, pair.system, pair.destination, settings);
        if (converted || holdsNoAudio(converted.error())) {
            continue;
        }
        if (!pass.failure) {
            pass.failure = converted.error();
        }
        pass.highestLeft = index;
    }
    return pass;
}

std::vector<std::filesystem::path> currentRecordingFiles(const std::filesystem::path& folder) {
    const auto whole = folder / "mirvo.wav";
    if (fileExists(whole)) {
        return {whole};
    }
    std::vector<std::filesystem::path> files;
    for (const char* name : {"mic.wav", "system.wav"}) {
        if (fileExists(folder / name)) {
            files.push_back(folder / name);
        }
    }
    return files;
}

Result<void> prepareChunks(const std::filesystem::path& folder, const ChunkSettings& settings) {
    if (folder.empty()) {
        return {}; // no folder named: never fall back on the working directory
    }
    const FolderConversionLock turn(folder);
    // Every export holds the folder's lock, so a scratch file seen now was left by an export
    // that was killed.
    for (const auto& name : folderNames(folder)) {
        if (name.starts_with("chunk-") && endsWith(name, ".part")) {
            removeQuietly(folder / name);
        }
    }
    const LeftoverPass leftover = convertLeftoverPairs(folder, settings);
    // Audio left uncut fails the prepare, so that its caller tries again once the cause (a full
    // disk, for one) has passed; the current recording is cut all the same.
    const Result<void> outcome =
        leftover.failure ? Result<void>(*leftover.failure) : Result<void>();
    const auto files = currentRecordingFiles(folder);
    if (files.empty()) {
        return outcome;
    }
    Result<Composition> composition = composeTracks(files);
    if (!composition) {
        return outcome;
    }
    const double total = composition->durationSeconds;
    if (!std::isfinite(total) || total <= kShortestInput) {
        return outcome;
    }
    const auto indices = existingChunkIndices(folder);
    // A pair left without its chunk keeps its index for a later pass: the current recording
    // follows it. Past the highest index there is none left; the loop refuses it before any
    // export.
    std::int64_t highest = indices.empty() ? -1 : std::min(indices.back(), kHighestChunkIndex);
    if (leftover.highestLeft) {
        highest = std::max(highest, *leftover.highestLeft);
    }
    std::int64_t next = highest + 1;

    // A repeated prepare (every processing attempt runs one) resumes where the last cut of
    // these same files ended instead of uploading the audio again under new indices.
    const auto described = describeFiles(files);
    CutRecord record;
    double start = 0;
    if (described) {
        const auto previous = readCutRecord(folder);
        start = resumePoint(previous, *described, folder);
        if (start > 0) {
            record.indices = previous->indices;
        }
        record.files = *described;
    }
    while (start < total - kShortestInput) {
        if (Result<void> reachable = checkChunkIndex(next); !reachable) {
            return reachable;
        }
        const double segment = std::min(total - start, kSegmentSeconds);
        Result<double> written = exportUnderSizeLimit(composition.value(), chunkURL(folder, next),
                                                      start, segment, settings);
        if (!written) {
            return written.error();
        }
        record.indices.push_back(next);
        start += written.value();
        if (described) {
            record.endSeconds = start;
            writeCutRecord(folder, record);
        }
        ++next;
    }
    return outcome;
}

} // namespace mirvo::MirvoChunks
