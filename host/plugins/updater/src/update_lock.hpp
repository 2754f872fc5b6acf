// What keeps two update jobs (in this process or another) from working on one bundle at once, and
// what a job killed half way leaves beside the bundle.
//
// Beside the bundle "Velomar.app" live:
// - ".Velomar.app.lock": the update lock, held (flock) by every download, unpack and swap;
// - ".Velomar.app.download-XXXXXX" and ".Velomar.app.update-XXXXXX": a job's scratch file and
//   folder, each flock-held by its owner for as long as it lives;
// - ".Velomar.app.previous": the old bundle, moved aside during a swap on a file system that
//   cannot exchange two folders.
#pragma once

#include "velomar/host/result.hpp"

#include <filesystem>
#include <string>

namespace velomar::host::updater {

// An open descriptor, closed with this record.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The update lock of one bundle. Taking it also puts back a bundle that a killed swap left aside
// and clears the leftovers whose owner no longer runs.
class UpdateLock {
public:
    // Refuses at once when another job holds the lock.
    static Result<UpdateLock> take(const std::filesystem::path& bundle);
    UpdateLock(UpdateLock&& other) noexcept;
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock(); // removes the lock file, then lets go
    const std::filesystem::path& folder() const { return folder_; } // canonical, holds the bundle
    const std::string& name() const { return name_; }               // "Velomar.app"

private:
    UpdateLock(OwnedFd fd, std::filesystem::path folder, std::string name)
        : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)) {}
    OwnedFd fd_;
    std::filesystem::path folder_;
    std::string name_;
};

std::filesystem::path previous_bundle_path(const std::filesystem::path& folder,
                                           const std::string& name);

// A missing bundle beside its kept previous copy: the copy goes back in place.
void restore_bundle(const std::filesystem::path& folder, const std::string& name);

// Holds the scratch file or folder at `fd` for its owner; false when another owner holds it.
bool own_scratch(int fd);

// Removes what we made; every folder is made writable by its owner first, since a folder that
// an archive or an old bundle made read-only could otherwise never be emptied.
void remove_tree(const std::filesystem::path& path);

std::string system_text(int error);
Error unwritable(const std::filesystem::path& folder, int error);

} // namespace velomar::host::updater
