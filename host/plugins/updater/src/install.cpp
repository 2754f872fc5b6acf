#include "install.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velomar::host::updater {
namespace {

namespace fs = std::filesystem;

// A scratch folder of this job, held for it and removed with this record.
struct FreshFolder {
    fs::path path;
    OwnedFd held;
    ~FreshFolder() {
        if (!path.empty()) {
            remove_tree(path);
        }
    }
};

Result<void> make_fresh_folder(const UpdateLock& lock, FreshFolder& fresh) {
    std::string pattern = (lock.folder() / ("." + lock.name() + ".update-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return unwritable(lock.folder(), errno);
    }
    fresh.path = buffer.data();
    fresh.held = OwnedFd(open(fresh.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fresh.held.get() < 0 || !own_scratch(fresh.held.get())) {
        return fail("Could not unpack the update: " + system_text(errno) + ".");
    }
    return {};
}

Error not_replaced(int error) {
    return fail("Could not replace the application: " + system_text(error) + ".");
}

Result<void> swap_in(const fs::path& fresh_bundle, const UpdateLock& lock) {
    const fs::path bundle = lock.folder() / lock.name();
    if (renameat2(AT_FDCWD, fresh_bundle.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return not_replaced(errno);
    }
    // A file system without the exchange: the old bundle goes aside under the name that the next
    // job and the relaunch look for, then the new one in; the old one goes back when the second
    // step fails. Between the two a kill leaves only the kept copy, which is put back then.
    const fs::path aside = previous_bundle_path(lock.folder(), lock.name());
    if (rename(bundle.c_str(), aside.c_str()) != 0) {
        return not_replaced(errno);
    }
    if (rename(fresh_bundle.c_str(), bundle.c_str()) != 0) {
        const int error = errno;
        rename(aside.c_str(), bundle.c_str());
        return not_replaced(error);
    }
    remove_tree(aside);
    return {};
}

// The version that make-update.sh writes into the trusted comment, "... version:X.Y.Z ...".
std::string signed_version(const std::string& comment) {
    std::size_t start = 0;
    while (start < comment.size()) {
        const std::size_t end = comment.find_first_of(" \t", start);
        const std::string word =
            comment.substr(start, end == std::string::npos ? end : end - start);
        if (word.starts_with("version:")) {
            return word.substr(8);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

Result<DownloadFile> DownloadFile::create(const UpdateLock& lock) {
    std::string pattern = (lock.folder() / ("." + lock.name() + ".download-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        return unwritable(lock.folder(), errno);
    }
    DownloadFile file(fd, fs::path(buffer.data()));
    if (!own_scratch(fd)) {
        return fail("Could not write the update: " + system_text(errno) + ".");
    }
    return file;
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
    other.path_.clear();
}

DownloadFile::~DownloadFile() {
    if (fd_ >= 0) {
        unlink(path_.c_str());
        close(fd_);
    }
}

Result<void> install_update(int archive_fd, const Signature& signature, const PublicKey& key,
                            const InstallTarget& target) {
    if (auto verified = verify_file(archive_fd, signature, key); !verified) {
        return verified;
    }
    // The manifest is not signed; the trusted comment is, so an older signed archive cannot be
    // offered as a newer version.
    const std::string named = signed_version(signature.trusted_comment);
    if (named.empty()) {
        return fail("The update's signature names no version.");
    }
    if (named != target.version) {
        return fail("The update's signature is for version " + named + ", not " + target.version +
                    ".");
    }
    auto lock = UpdateLock::take(target.bundle);
    if (!lock) {
        return fail(lock.error());
    }
    const std::string& name = lock->name();
    FreshFolder fresh;
    if (auto made = make_fresh_folder(lock.value(), fresh); !made) {
        return made;
    }
    if (lseek(archive_fd, 0, SEEK_SET) != 0) {
        return fail("Could not read the update: " + system_text(errno) + ".");
    }
    if (auto unpacked = extract_archive(archive_fd, fresh.path, name, target.limits); !unpacked) {
        return unpacked;
    }
    const fs::path fresh_bundle = fresh.path / name;
    struct stat info {};
    if (lstat(fresh_bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        lstat((fresh_bundle / target.launcher).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail("The update archive holds no " + name + "/" + target.launcher + ".");
    }
    if ((info.st_mode & S_IXUSR) == 0) {
        return fail("The update archive's " + name + "/" + target.launcher + " is not executable.");
    }
    if (auto swapped = swap_in(fresh_bundle, lock.value()); !swapped) {
        return swapped;
    }
    // The fresh folder now holds the old bundle; FreshFolder removes it.
    return {};
}

} // namespace velomar::host::updater
