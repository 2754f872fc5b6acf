// What the last cut of a folder's current recording produced, kept in the folder, so that a
// repeated prepare does not cut the same audio again under new indices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirvo::MirvoChunks {

inline constexpr const char* kCutRecordName = ".chunks-cut.json";

// One current recording file as it was when it was cut; a new file under the same name (a new
// recording) has another inode.
struct CutFile {
    std::string name;
    std::uintmax_t size = 0;
    std::uint64_t inode = 0;
};

struct CutRecord {
    std::vector<CutFile> files;
    double endSeconds = 0; // the audio before this point is in the chunks below
    std::vector<std::int64_t> indices;
};

// The files as they are now; empty when one of them cannot be read.
std::optional<std::vector<CutFile>> describeFiles(const std::vector<std::filesystem::path>& files);

std::optional<CutRecord> readCutRecord(const std::filesystem::path& folder);

// Replaces the record atomically; a failure only means the next run cuts from the start.
void writeCutRecord(const std::filesystem::path& folder, const CutRecord& record);

// A new recording in the folder starts with no record of an older one's cut: its files may keep
// the older ones' inodes.
void forgetCutRecord(const std::filesystem::path& folder);

// Where cutting resumes: the record's end when it describes the same files, none of which
// shrank, and all its chunks are still there; otherwise 0.
double resumePoint(const std::optional<CutRecord>& record, const std::vector<CutFile>& now,
                   const std::filesystem::path& folder);

} // namespace mirvo::MirvoChunks
