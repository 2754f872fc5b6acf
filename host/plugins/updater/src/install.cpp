#include "install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velomar::host::updater {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) {
    return std::strerror(error);
}

Error unwritable(const fs::path& folder, int error) {
    return fail("Cannot write to the folder of the application (" + folder.string() +
                "): " + system_text(error) + ".");
}

// Removes a folder of our own making; best effort, since it only ever holds what we wrote.
void remove_tree(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

struct FreshFolder {
    fs::path path;
    ~FreshFolder() {
        if (!path.empty()) {
            remove_tree(path);
        }
    }
};

Result<fs::path> make_fresh_folder(const fs::path& parent, const std::string& name) {
    std::string pattern = (parent / ("." + name + ".update-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return unwritable(parent, errno);
    }
    return fs::path(buffer.data());
}

Result<void> swap_in(const fs::path& fresh_bundle, const fs::path& bundle) {
    if (renameat2(AT_FDCWD, fresh_bundle.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return fail("Could not replace the application: " + system_text(errno) + ".");
    }
    // A file system without the exchange: move the old bundle aside, then the new one in, and
    // put the old one back when the second step fails.
    const fs::path aside = fresh_bundle.parent_path() / ".previous";
    if (rename(bundle.c_str(), aside.c_str()) != 0) {
        return fail("Could not replace the application: " + system_text(errno) + ".");
    }
    if (rename(fresh_bundle.c_str(), bundle.c_str()) != 0) {
        const int error = errno;
        rename(aside.c_str(), bundle.c_str());
        return fail("Could not replace the application: " + system_text(error) + ".");
    }
    return {};
}

// What a process killed during a download or an install left beside the bundle: the scratch
// names made from the patterns above, six characters after the dash.
bool is_leftover(const std::string& entry, const std::string& name) {
    for (const char* kind : {".download-", ".update-"}) {
        const std::string prefix = "." + name + kind;
        if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Only one process at a time updates the bundle (a second start hands over to the first), so
// whatever such a name holds when a new download begins is a leftover.
void remove_leftovers(const fs::path& parent, const std::string& name) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        if (is_leftover(it->path().filename().string(), name)) {
            remove_tree(it->path());
        }
    }
}

} // namespace

Result<DownloadFile> DownloadFile::create(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    remove_leftovers(parent, bundle.filename().string());
    std::string pattern =
        (parent / ("." + bundle.filename().string() + ".download-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        return unwritable(parent, errno);
    }
    return DownloadFile(fd, fs::path(buffer.data()));
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
    other.path_.clear();
}

DownloadFile::~DownloadFile() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

Result<void> DownloadFile::reset() const {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        return fail("Could not write the update: " + system_text(errno) + ".");
    }
    return {};
}

Result<void> install_update(int archive_fd, const Signature& signature, const PublicKey& key,
                            const InstallTarget& target) {
    if (auto verified = verify_file(archive_fd, signature, key); !verified) {
        return verified;
    }
    std::error_code error;
    const fs::path bundle = fs::absolute(target.bundle, error);
    if (error) {
        return fail("Could not find the application bundle: " + error.message() + ".");
    }
    // Canonical, so libarchive's link guard sees no link in the folders above our own.
    const fs::path parent = fs::canonical(bundle.parent_path(), error);
    if (error) {
        return fail("Could not find the application bundle: " + error.message() + ".");
    }
    const std::string name = bundle.filename().string();
    if (access(parent.c_str(), W_OK) != 0) {
        return unwritable(parent, errno);
    }
    auto made = make_fresh_folder(parent, name);
    if (!made) {
        return fail(made.error());
    }
    FreshFolder fresh{made.value()};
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
    if (auto swapped = swap_in(fresh_bundle, parent / name); !swapped) {
        return swapped;
    }
    // The fresh folder now holds the old bundle; FreshFolder removes it.
    return {};
}

} // namespace velomar::host::updater
