// One conversion of a recording folder at a time: a rotation's conversion, a leftover pass and a
// cut of the current recording all write chunk files of the folder and read what the others
// wrote, so they take turns, within this process and across processes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace mirvo::MirvoChunks {

class FolderConversionLock {
public:
    // Waits for the folder's turn: the process's own lock of the folder, then an advisory lock
    // (flock) on the folder itself. A folder that cannot be opened gets the first alone.
    explicit FolderConversionLock(const std::filesystem::path& folder);
    ~FolderConversionLock();
    FolderConversionLock(const FolderConversionLock&) = delete;
    FolderConversionLock& operator=(const FolderConversionLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> held_;
    int fd_ = -1;
};

} // namespace mirvo::MirvoChunks
