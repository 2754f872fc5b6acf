/*
 * Keeps a JSON record in the folder of which current recording files were cut, up to which second
 * and into which chunk indices, and decides from it where the next cut starts. describeFiles takes
 * each file's name, size and inode from stat. writeCutRecord stores these with the end and the
 * indices through a ".part" file renamed over the target, and readCutRecord parses them back.
 * resumePoint compares a fresh description with the record in order and checks that every recorded
 * chunk still exists.
 */
#include "chunks_cut_record.hpp"

#include "chunks.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

namespace mirvo::MirvoChunks {

std::optional<std::vector<CutFile>> describeFiles(const std::vector<std::filesystem::path>& files) {
    std::vector<CutFile> described;
    for (const auto& file : files) {
        struct stat info {};
        // One file that cannot be stat'ed voids the whole description, so resumePoint is never
        // given a partial list.
        if (::stat(file.c_str(), &info) != 0) {
            return std::nullopt;
        }
        described.push_back(CutFile{file.filename().string(), std::uintmax_t(info.st_size),
                                    std::uint64_t(info.st_ino)});
    }
    return described;
}

std::optional<CutRecord> readCutRecord(const std::filesystem::path& folder) {
    std::ifstream in(folder / kCutRecordName, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Parsing with exceptions off gives a discarded value on bad text; the first at() on it then
    // throws a json exception, which the catch below turns into no record, as it does for any
    // missing or mistyped field.
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    try {
        CutRecord record;
        for (const auto& file : json.at("files")) {
            record.files.push_back(CutFile{file.at("name").get<std::string>(),
                                           file.at("size").get<std::uintmax_t>(),
                                           file.at("inode").get<std::uint64_t>()});
        }
        record.endSeconds = json.at("end").get<double>();
        record.indices = json.at("indices").get<std::vector<std::int64_t>>();
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // unreadable: as if no cut had been recorded
    }
}

void writeCutRecord(const std::filesystem::path& folder, const CutRecord& record) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : record.files) {
        files.push_back({{"name", file.name}, {"size", file.size}, {"inode", file.inode}});
    }
    const nlohmann::json json{
        {"files", files}, {"end", record.endSeconds}, {"indices", record.indices}};
    const auto target = folder / kCutRecordName;
    auto temporary = target;
    temporary += ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json.dump();
        // A failed write leaves any earlier record untouched and removes only the partial ".part"
        // file.
        if (!out.flush()) {
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            return;
        }
    }
    std::error_code ec;
    // The rename replaces the old record in one step, so a reader sees either the old text or the
    // new, never a half-written one.
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
    }
}

void forgetCutRecord(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove(folder / kCutRecordName, ignored);
}

double resumePoint(const std::optional<CutRecord>& record, const std::vector<CutFile>& now,
                   const std::filesystem::path& folder) {
    if (!record || record->files.size() != now.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        const CutFile& then = record->files[i];
        // Files are matched pairwise in recorded order, so the same files listed in another order
        // count as changed. Growth is allowed and shrinking is not: with a record of mic.wav at
        // 1000 bytes on inode 7, a size of 1500 on inode 7 resumes, while 900 restarts at 0.
        if (then.name != now[i].name || then.inode != now[i].inode || now[i].size < then.size) {
            return 0;
        }
    }
    // A record with no indices skips this check; one missing chunk file sends cutting back to the
    // start.
    for (const std::int64_t index : record->indices) {
        std::error_code ec;
        if (!std::filesystem::exists(chunkURL(folder, index), ec)) {
            return 0;
        }
    }
    return record->endSeconds;
}

} // namespace mirvo::MirvoChunks
