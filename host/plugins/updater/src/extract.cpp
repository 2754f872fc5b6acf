#include "extract.hpp"

#include "update_lock.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velomar::host::updater {
namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

// A member path: relative, without "..", under the top folder. Gives its components.
std::optional<std::vector<std::string>> member_path(const char* raw, const std::string& top) {
    if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') {
        return std::nullopt;
    }
    auto parts = components(raw);
    if (parts.empty() || parts.front() != top) {
        return std::nullopt;
    }
    for (const auto& part : parts) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    return parts;
}

using Parts = std::vector<std::string>;

// A link target may climb only as a leading run of "..", then only descend. Gives how many
// folders it climbs.
std::optional<std::size_t> plain_climb(const char* raw) {
    if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') {
        return std::nullopt;
    }
    std::size_t climbs = 0;
    bool climbing = true;
    for (const auto& part : components(raw)) {
        if (part != "..") {
            climbing = false;
        } else if (!climbing) {
            return std::nullopt;
        }
        climbs += climbing ? 1 : 0;
    }
    return climbs;
}

// A link at `link` whose target is `raw`. The folders that hold it are real ones (an entry never
// passes through a link on disk, and no folder is ever replaced), so its leading ".." climb those
// very folders; it may climb to the top folder, not past it. What it then descends through is
// inside, and every link there is held to the same rule, so it stays inside however it is read.
bool link_stays_inside(const Parts& link, const char* raw) {
    const auto climbs = plain_climb(raw);
    return climbs && *climbs + 2 <= link.size();
}

enum class Found { Nothing, Folder, File, Link, Other };

Found found_type(mode_t mode) {
    if (S_ISDIR(mode)) {
        return Found::Folder;
    }
    if (S_ISREG(mode)) {
        return Found::File;
    }
    return S_ISLNK(mode) ? Found::Link : Found::Other;
}

// What is on disk at a member path now, walked from the destination one folder at a time without
// following a link: checking what was unpacked, never a model of it, which libarchive could part
// from. `parent` is the folder that holds the last component when it exists.
struct OnDisk {
    enum class Way { Open, ThroughLink, ThroughFile } way = Way::Open;
    OwnedFd parent;
    Found last = Found::Nothing;
};

OnDisk look_up(int destination, const Parts& path) {
    OnDisk found;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const int folder = found.parent.get() >= 0 ? found.parent.get() : destination;
        OwnedFd next(
            openat(folder, path[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            struct stat info {};
            if (errno == ENOENT) {
                // Not there: libarchive makes the rest as real folders.
            } else if (fstatat(folder, path[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(info.st_mode)) {
                found.way = OnDisk::Way::ThroughLink;
            } else {
                found.way = OnDisk::Way::ThroughFile;
            }
            return found;
        }
        found.parent = std::move(next);
    }
    struct stat info {};
    const int folder = found.parent.get() >= 0 ? found.parent.get() : destination;
    if (fstatat(folder, path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        found.last = found_type(info.st_mode);
    }
    return found;
}

// The target of the link at `path` on disk.
std::optional<std::string> read_link(const OnDisk& place, const Parts& path, int destination) {
    std::string target(PATH_MAX, '\0');
    const int folder = place.parent.get() >= 0 ? place.parent.get() : destination;
    const ssize_t length = readlinkat(folder, path.back().c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Folders and programs 0755, other files 0644: nothing an archive ships is writable by another
// user, nor set-id.
mode_t normal_mode(mode_t type, mode_t perm) {
    if (type == AE_IFDIR || (perm & 0111) != 0) {
        return 0755;
    }
    return 0644;
}

std::string joined(const std::filesystem::path& destination, const char* member) {
    return (destination / member).string();
}

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

Result<void> copy_data(archive* reader, archive* writer) {
    while (true) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        if (status < ARCHIVE_OK) {
            return fail("The update archive is damaged: " + archive_text(reader));
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) {
            return fail("Could not unpack the update: " + archive_text(writer));
        }
    }
}

// Judges one entry against what the destination holds now, before any of it is written.
Result<void> judge_entry(archive_entry* entry, int root, const std::string& top,
                         const ExtractLimits& limits) {
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto path = member_path(raw, top);
    if (!path) {
        return fail("The update archive holds a path outside " + top + ": \"" + name + "\".");
    }
    const auto too_deep = [&] {
        return fail("The update archive holds a path deeper than " +
                    std::to_string(limits.max_depth) + " levels.");
    };
    if (path->size() > limits.max_depth) {
        return too_deep();
    }
    const auto leaves = [&] {
        return fail("The update archive holds a link that leaves " + top + ": \"" + name + "\".");
    };
    const mode_t type = archive_entry_filetype(entry);
    const OnDisk place = look_up(root, *path);
    if (place.way == OnDisk::Way::ThroughLink) {
        return fail("The update archive holds a path through a link: \"" + name + "\".");
    }
    // A link or a folder once unpacked stays: what was judged against it holds. A file may give
    // way to a file or a link, never to a folder.
    const bool replaces = place.way == OnDisk::Way::ThroughFile || place.last == Found::Link ||
                          place.last == Found::Other ||
                          (place.last == Found::Folder && type != AE_IFDIR) ||
                          (place.last == Found::File && type == AE_IFDIR);
    if (replaces) {
        return fail("The update archive replaces something it unpacked: \"" + name + "\".");
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        const auto target = member_path(hardlink, top);
        if (!target) {
            return leaves();
        }
        if (target->size() > limits.max_depth) {
            return too_deep();
        }
        const OnDisk linked = look_up(root, *target);
        if (linked.way != OnDisk::Way::Open) {
            return leaves();
        }
        if (linked.last == Found::Link) {
            // A hard link to a link is that link again, read from the new place.
            const auto text = read_link(linked, *target, root);
            if (!text || !link_stays_inside(*path, text->c_str())) {
                return leaves();
            }
        } else if (linked.last != Found::File) {
            return fail("The update archive holds a hard link to no unpacked file: \"" + name +
                        "\".");
        }
        return {};
    }
    if (type == AE_IFLNK) {
        if (!link_stays_inside(*path, archive_entry_symlink(entry))) {
            return leaves();
        }
        return {};
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
        return fail("The update archive holds a special file: \"" + name + "\".");
    }
    return {};
}

} // namespace

Result<void> extract_archive(int fd, const std::filesystem::path& destination,
                             const std::string& top, const ExtractLimits& limits) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return fail("Could not unpack the update.");
    }
    const OwnedFd root(open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        return fail("Could not unpack the update: " + system_text(errno) + ".");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // libarchive's own guards as a second line behind the checks below (paths are made absolute
    // under the destination, so its absolute-path guard cannot be one of them). No
    // ARCHIVE_EXTRACT_UNLINK: it would remove a link in an entry's way instead of refusing it.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        return fail("The update archive is damaged: " + archive_text(reader.get()));
    }
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    bool saw_top = false;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return fail("The update archive is damaged: " + archive_text(reader.get()));
        }
        if (++entries > limits.max_entries) {
            return fail("The update archive holds too many entries.");
        }
        if (auto allowed = judge_entry(entry, root.get(), top, limits); !allowed) {
            return allowed;
        }
        // Every entry's data counts, a hard link's too (pax lets one carry data).
        const la_int64_t size = archive_entry_size(entry);
        bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
        if (bytes > limits.max_bytes) {
            return fail("The update archive unpacks larger than allowed.");
        }
        saw_top = true;
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFLNK) {
            archive_entry_set_perm(entry, normal_mode(type, archive_entry_perm(entry)));
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            archive_entry_set_hardlink(entry, joined(destination, hardlink).c_str());
        }
        const std::string name = archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, joined(destination, name.c_str()).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK) {
            return fail("Could not unpack the update: " + archive_text(writer.get()));
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK) {
            return fail("Could not unpack the update: " + archive_text(writer.get()));
        }
    }
    if (!saw_top) {
        return fail("The update archive is empty.");
    }
    if (archive_write_close(writer.get()) < ARCHIVE_OK) {
        return fail("Could not unpack the update: " + archive_text(writer.get()));
    }
    return {};
}

} // namespace velomar::host::updater
