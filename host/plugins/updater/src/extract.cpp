#include "extract.hpp"

#include <archive.h>
#include <archive_entry.h>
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

// A link target is resolved from the link's folder. ".." is taken only as a leading run: the
// folders it climbs are then real folders of the archive, never links, so the lexical answer is
// the real one.
bool link_stays_inside(const std::vector<std::string>& link, const char* raw,
                       const std::string& top) {
    if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') {
        return false;
    }
    std::vector<std::string> resolved(link.begin(), link.end() - 1);
    bool climbing = true;
    for (const auto& part : components(raw)) {
        if (part == "..") {
            if (!climbing || resolved.empty()) {
                return false;
            }
            resolved.pop_back();
            continue;
        }
        climbing = false;
        resolved.push_back(part);
    }
    return !resolved.empty() && resolved.front() == top;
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
        if (hardlink != nullptr) {
            if (!member_path(hardlink, top)) {
                return fail("The update archive holds a link that leaves " + top + ": \"" + name +
                            "\".");
            }
            archive_entry_set_hardlink(entry, joined(destination, hardlink).c_str());
        } else if (type == AE_IFLNK) {
            if (!link_stays_inside(*path, archive_entry_symlink(entry), top)) {
                return fail("The update archive holds a link that leaves " + top + ": \"" + name +
                            "\".");
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail("The update archive holds a special file: \"" + name + "\".");
        }
        if (type == AE_IFREG && hardlink == nullptr) {
            const la_int64_t size = archive_entry_size(entry);
            bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (bytes > limits.max_bytes) {
                return fail("The update archive unpacks larger than allowed.");
            }
        }
        saw_top = true;
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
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
