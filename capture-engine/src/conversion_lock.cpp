#include "conversion_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace mirvo::MirvoChunks {
namespace {

// The locks of the folders that are being converted, by the folder's resolved path; an entry
// lives as long as someone holds or waits for it.
struct FolderLocks {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> byFolder;

    std::shared_ptr<std::mutex> of(const std::filesystem::path& folder) {
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(folder, ec);
        if (ec) {
            resolved = std::filesystem::absolute(folder, ec).lexically_normal();
        }
        std::lock_guard lock(mutex);
        for (auto it = byFolder.begin(); it != byFolder.end();) {
            it = it->second.expired() ? byFolder.erase(it) : std::next(it);
        }
        auto& entry = byFolder[resolved.string()];
        auto shared = entry.lock();
        if (!shared) {
            shared = std::make_shared<std::mutex>();
            entry = shared;
        }
        return shared;
    }
};

FolderLocks& folderLocks() {
    static auto* locks = new FolderLocks();
    return *locks;
}

} // namespace

FolderConversionLock::FolderConversionLock(const std::filesystem::path& folder)
    : mutex_(folderLocks().of(folder)), held_(*mutex_) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

FolderConversionLock::~FolderConversionLock() {
    if (fd_ >= 0) {
        ::close(fd_); // releases the flock
    }
}

} // namespace mirvo::MirvoChunks
