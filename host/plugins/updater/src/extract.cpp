#include "extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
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
// The links unpacked so far: member path ("Velomar.app/lib/x") to its raw target.
using Links = std::map<std::string, std::string, std::less<>>;

std::string joined_parts(const Parts& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : "/") + part;
    }
    return text;
}

// A link target may climb only as a leading run of "..": the folders it climbs are then the real
// folders the link lies in, so a link made later cannot change where an earlier one lands.
bool plain_target(const char* raw) {
    if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') {
        return false;
    }
    bool climbing = true;
    for (const auto& part : components(raw)) {
        if (part != "..") {
            climbing = false;
        } else if (!climbing) {
            return false;
        }
    }
    return true;
}

// Walks `path` from the destination as the file system will, component by component, through
// every link unpacked so far (the last component too when `follow_last`). None when a step leaves
// the top folder, a link is absolute, or links nest too deep.
std::optional<Parts> resolve(const Parts& path, bool follow_last, const Links& links,
                             const std::string& top) {
    Parts done;
    std::deque<std::string> todo(path.begin(), path.end());
    int expansions = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == "..") {
            if (done.size() <= 1) {
                return std::nullopt;
            }
            done.pop_back();
            continue;
        }
        done.push_back(std::move(part));
        if (done.front() != top) {
            return std::nullopt;
        }
        if (todo.empty() && !follow_last) {
            break;
        }
        const auto link = links.find(joined_parts(done));
        if (link == links.end()) {
            continue;
        }
        if (++expansions > 40 || link->second.empty() || link->second[0] == '/') {
            return std::nullopt;
        }
        done.pop_back();
        const Parts target = components(link->second);
        todo.insert(todo.begin(), target.begin(), target.end());
    }
    return done;
}

// A link at `link` with the target `raw` stays inside wherever it is read from.
bool link_stays_inside(const Parts& link, const std::string& raw, const Links& links,
                       const std::string& top) {
    if (!plain_target(raw.c_str())) {
        return false;
    }
    Parts path(link.begin(), link.end() - 1);
    for (auto& part : components(raw)) {
        path.push_back(std::move(part));
    }
    return resolve(path, true, links, top).has_value();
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

} // namespace

Result<void> extract_archive(int fd, const std::filesystem::path& destination,
                             const std::string& top, const ExtractLimits& limits) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return fail("Could not unpack the update.");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // libarchive's own guards as a second line behind the checks below (paths are made absolute
    // under the destination, so its absolute-path guard cannot be one of them).
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_UNLINK);
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        return fail("The update archive is damaged: " + archive_text(reader.get()));
    }
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    Links links;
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
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        const auto path = member_path(archive_entry_pathname(entry), top);
        if (!path) {
            return fail("The update archive holds a path outside " + top + ": \"" + name + "\".");
        }
        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        const auto leaves = [&] {
            return fail("The update archive holds a link that leaves " + top + ": \"" + name +
                        "\".");
        };
        if (!resolve(*path, false, links, top)) {
            return fail("The update archive holds a path outside " + top + ": \"" + name + "\".");
        }
        const std::string key = joined_parts(*path);
        links.erase(key);
        if (hardlink != nullptr) {
            const auto target = member_path(hardlink, top);
            const auto resolved = target ? resolve(*target, false, links, top) : std::nullopt;
            if (!resolved) {
                return leaves();
            }
            // A hard link to a link is that link again, read from the new place.
            if (const auto link = links.find(joined_parts(*resolved)); link != links.end()) {
                if (!link_stays_inside(*path, link->second, links, top)) {
                    return leaves();
                }
                links.emplace(key, link->second);
            }
            archive_entry_set_hardlink(entry, joined(destination, hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_stays_inside(*path, target, links, top)) {
                return leaves();
            }
            links.emplace(key, target);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail("The update archive holds a special file: \"" + name + "\".");
        }
        // Every entry's data counts, a hard link's too (pax lets one carry data).
        const la_int64_t size = archive_entry_size(entry);
        bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
        if (bytes > limits.max_bytes) {
            return fail("The update archive unpacks larger than allowed.");
        }
        saw_top = true;
        if (type != AE_IFLNK) {
            archive_entry_set_perm(entry, normal_mode(type, archive_entry_perm(entry)));
        }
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
