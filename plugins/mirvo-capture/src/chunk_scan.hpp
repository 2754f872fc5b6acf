// The chunk list built from a recording folder's file names, used when the engine's list
// cannot be used.
#pragma once

#include "engine_records.hpp"
#include "plugin_result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::plugin {

// "chunk-" + index zero-padded to three digits + ".m4a", the engine's name for a chunk file.
std::string chunk_file_name(std::uint32_t index);

// The index of a chunk file name (ASCII letters in any case; optional "+", digits, leading
// zeros allowed, at most 4294967295), or none.
std::optional<std::uint32_t> chunk_index_of(std::string_view name);

// Every entry named like a chunk, sorted by index (stable), with the entry's own size (links not
// followed), content type "audio/mp4" and duration 0. A missing folder gives the empty list; a
// folder that cannot be listed fails with the system's text.
Result<std::vector<LocalChunk>> scan_chunk_files(const std::filesystem::path& folder);

} // namespace mirvo::plugin
