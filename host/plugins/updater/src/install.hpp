// Verifies a downloaded update archive and puts its bundle in place of the running one.
#pragma once

#include "extract.hpp"
#include "minisign.hpp"
#include "update_lock.hpp"
#include "velomar/host/result.hpp"

#include <filesystem>
#include <string>

namespace velomar::host::updater {

// A file beside the bundle that receives a download; removed with this record. Open for
// reading and writing, and held for its owner, so another job's clean-up leaves it alone.
class DownloadFile {
public:
    // Made while the job holds the update lock.
    static Result<DownloadFile> create(const UpdateLock& lock);
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    ~DownloadFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    DownloadFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

struct InstallTarget {
    std::filesystem::path bundle; // the running bundle folder, e.g. .../Velomar.app
    std::string launcher;         // the program inside it that must exist, e.g. "velomar"
    std::string version;          // the offered version, which the signature must name
    ExtractLimits limits;
};

// 1. Checks the signature over the whole archive (nothing of it is unpacked before), and that its
//    trusted comment names `target.version` ("version:X.Y.Z").
// 2. Takes the update lock, then unpacks the archive into a fresh folder beside the bundle; it
//    must hold the bundle folder with its executable launcher.
// 3. Swaps the new folder with the bundle in one atomic exchange, so either the whole old or
//    the whole new bundle is in place at any moment; then removes the old one. Where the file
//    system has no exchange, the old bundle is moved aside under a fixed name before the new one
//    goes in, and the next job (or the relaunch) puts it back should the process die between.
// Any failure before the swap leaves the bundle as it was and removes what was unpacked.
Result<void> install_update(int archive_fd, const Signature& signature, const PublicKey& key,
                            const InstallTarget& target);

} // namespace velomar::host::updater
