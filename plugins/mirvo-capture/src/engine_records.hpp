// The capture engine's JSON records: strict readers (any key order, extra keys skipped, no key
// twice, whole numbers in range, nothing after the value) and writers with the fixed key order.
#pragma once

#include "plugin_result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::plugin {

struct ListenStatus {
    bool listening = false;
    std::uint64_t elapsed_seconds = 0;
    std::string local_ref;
};

struct ListenResult {
    std::string local_ref;
    std::uint64_t duration_seconds = 0;
    std::string filename;
    std::string content_type;
    std::uint64_t byte_size = 0;
};

struct RotateChunkResult {
    std::optional<std::uint32_t> index;
    bool ready = false;
};

struct LocalChunk {
    std::uint32_t index = 0;
    std::string filename;
    std::string content_type;
    std::uint64_t byte_size = 0;
    std::uint64_t duration_seconds = 0;

    bool operator==(const LocalChunk&) const = default;
};

Result<ListenStatus> read_listen_status(std::string_view text);
Result<ListenResult> read_listen_result(std::string_view text);
Result<RotateChunkResult> read_rotate_chunk_result(std::string_view text);
Result<std::vector<LocalChunk>> read_local_chunks(std::string_view text);

// Compact JSON with exactly the record's keys in their fixed order; "/" is not escaped.
std::string write_listen_status(const ListenStatus& status);
std::string write_listen_result(const ListenResult& result);
std::string write_rotate_chunk_result(const RotateChunkResult& result);
std::string write_local_chunks(const std::vector<LocalChunk>& chunks);

} // namespace mirvo::plugin
