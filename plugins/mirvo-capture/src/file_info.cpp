/*
 * POSIX helpers for folder reading: a stat that follows links, an fstatat that does not, an ASCII
 * lowercaser, and a readdir loop whose DIR handle closes on every return.
 */
#include "file_info.hpp"

#include "system_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace mirvo::plugin {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

} // namespace

bool is_regular_file_following(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts and a dangling link does
    // not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint64_t own_entry_size(DIR* dir, const char* name) {
    struct stat own {};
    // The name is resolved against the open folder's descriptor, so no full path is built;
    // AT_SYMLINK_NOFOLLOW sizes a link itself.
    if (::fstatat(::dirfd(dir), name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(own.st_size);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

Result<void> read_folder(const std::filesystem::path& folder,
                         const std::function<void(const FolderEntry&)>& visit) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) {
        return fail(system_text(errno));
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first to tell the
        // two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return fail(system_text(errno));
            }
            return {};
        }
        visit(FolderEntry{dir.get(), entry->d_name});
    }
}

} // namespace mirvo::plugin
