// Verifies a downloaded update archive and puts its bundle in place of the running one.
#pragma once

#include "extract.hpp"
#include "minisign.hpp"
#include "velomar/host/result.hpp"

#include <filesystem>
#include <string>

namespace velomar::host::updater {

// A file beside the bundle that receives a download; removed with this record. Open for
// reading and writing.
class DownloadFile {
public:
    static Result<DownloadFile> create(const std::filesystem::path& bundle);
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    ~DownloadFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Empties the file, for a new download into it.
    Result<void> reset() const;

private:
    DownloadFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

struct InstallTarget {
    std::filesystem::path bundle; // the running bundle folder, e.g. .../Velomar.app
    std::string launcher;         // the file inside it that must exist, e.g. "velomar"
    ExtractLimits limits;
};

// 1. Checks the signature over the whole archive (nothing of it is unpacked before).
// 2. Unpacks it into a fresh folder beside the bundle; it must hold the bundle folder with its
//    launcher.
// 3. Swaps the new folder with the bundle in one atomic exchange, so either the whole old or
//    the whole new bundle is in place at any moment; then removes the old one.
// Any failure before the swap leaves the bundle as it was and removes what was unpacked.
Result<void> install_update(int archive_fd, const Signature& signature, const PublicKey& key,
                            const InstallTarget& target);

} // namespace velomar::host::updater
