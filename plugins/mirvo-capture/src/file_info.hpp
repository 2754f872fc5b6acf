// Small file-system helpers shared by the folder readers.
#pragma once

#include "plugin_result.hpp"

#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mirvo::plugin {

// A regular file once symbolic links are followed; missing paths and folders are not.
bool is_regular_file_following(const std::filesystem::path& path);

// The size of a folder entry from its own metadata (a link is not followed); 0 when unreadable.
std::uint64_t own_entry_size(DIR* dir, const char* name);

std::string ascii_lower(std::string_view text);

// One entry of a folder being read ("." and ".." included).
struct FolderEntry {
    DIR* dir;
    const char* name;
    // The entry's own size (a link is not followed); 0 when unreadable.
    std::uint64_t own_size() const { return own_entry_size(dir, name); }
};

// Calls `visit` with every entry of `folder`, in the order the system lists them; the system's
// text when the folder cannot be opened or read to its end.
Result<void> read_folder(const std::filesystem::path& folder,
                         const std::function<void(const FolderEntry&)>& visit);

} // namespace mirvo::plugin
