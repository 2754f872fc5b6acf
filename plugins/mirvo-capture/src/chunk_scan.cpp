/*
 * Maps chunk indexes to and from file names and lists a folder's chunk files. chunk_index_of
 * matches names without regard to letter case and bounds the index to 32 bits. scan_chunk_files
 * keeps entries whose names are valid UTF-8 and parse as chunk names, then orders them by index.
 */
#include "chunk_scan.hpp"

#include "c_text.hpp"
#include "file_info.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace mirvo::plugin {
std::string chunk_file_name(std::uint32_t index) {
    char name[32];
    // %03u pads to at least three digits but never truncates, so 1234 gives chunk-1234.m4a; 32
    // bytes hold any 32-bit index.
    std::snprintf(name, sizeof name, "chunk-%03u.m4a", static_cast<unsigned>(index));
    return name;
}

std::optional<std::uint32_t> chunk_index_of(std::string_view name) {
    const std::string lower = ascii_lower(name);
    constexpr std::string_view prefix = "chunk-";
    constexpr std::string_view suffix = ".m4a";
    // At least one character must sit between prefix and suffix, so "chunk-.m4a" is rejected.
    if (lower.size() <= prefix.size() + suffix.size() || !lower.starts_with(prefix) ||
        !lower.ends_with(suffix)) {
        return std::nullopt;
    }
    std::string_view digits =
        std::string_view(lower).substr(prefix.size(), lower.size() - prefix.size() - suffix.size());
    // One leading plus is dropped; "chunk-+.m4a" is then left with no digits and rejected.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value stays below 10 x 4294967295 + 9 and cannot wrap;
        // "chunk-4294967296.m4a" is rejected.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

Result<std::vector<LocalChunk>> scan_chunk_files(const std::filesystem::path& folder) {
    std::vector<LocalChunk> chunks;
    struct stat info {};
    // A path that is missing or is not a folder yields an empty list, not an error.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return chunks;
    }
    const auto listed = read_folder(folder, [&](const FolderEntry& entry) {
        const std::string_view name = entry.name;
        if (!is_valid_utf8(name)) {
            return;
        }
        if (const std::optional<std::uint32_t> index = chunk_index_of(name)) {
            chunks.push_back(
                LocalChunk{*index, std::string(name), "audio/mp4", entry.own_size(), 0});
        }
    });
    if (!listed) {
        return fail(listed.error());
    }
    // A stable sort keeps listing order among equal indexes, such as chunk-7.m4a and
    // chunk-007.m4a.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const LocalChunk& a, const LocalChunk& b) { return a.index < b.index; });
    return chunks;
}

} // namespace mirvo::plugin
