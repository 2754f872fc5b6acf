// Small file-system helpers shared by the folder readers.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mirvo::plugin {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A regular file once symbolic links are followed; missing paths and folders are not.
bool is_regular_file_following(const std::filesystem::path& path);

// The size of a folder entry from its own metadata (a link is not followed); 0 when unreadable.
std::uint64_t own_entry_size(DIR* dir, const char* name);

std::string ascii_lower(std::string_view text);

} // namespace mirvo::plugin
