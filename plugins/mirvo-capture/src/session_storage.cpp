#include "session_storage.hpp"

#include "c_text.hpp"
#include "mirvo_capture.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mirvo::plugin {
namespace {

constexpr std::int32_t kErrorCapacity = 1024;
constexpr std::int32_t kSessionCapacity = 8192;
// A stored text is what the Keychain's buffer can hold; a larger file is no session file.
constexpr std::size_t kStoredSessionLimit = kSessionCapacity;

std::string system_text(int code) {
    return std::system_category().message(code);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads one stored text strictly: the top value must be an object or an array; an object's
// four keys must hold strings, an array must be four strings; no object anywhere may repeat a
// key. Any other value ends the parse at once.
class StoredSessionReader {
public:
    using json = nlohmann::json;

    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
    bool binary(json::binary_t&) { return scalar(nullptr); }
    bool string(json::string_t& value) { return scalar(&value); }

    bool start_object(std::size_t) {
        if (depth_ == 0) {
            top_ = Top::object;
        } else if (depth_ == 1 && !member_may_be_container()) {
            return false;
        }
        ++depth_;
        keys_.emplace_back();
        return true;
    }
    bool key(json::string_t& key) {
        if (!keys_.back().insert(key).second) {
            return false;
        }
        if (depth_ == 1) {
            current_key_ = key;
        }
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) {
            top_ = Top::array;
        } else if (depth_ == 1 && !member_may_be_container()) {
            return false;
        }
        ++depth_;
        keys_.emplace_back();
        return true;
    }
    bool end_array() { return end_object(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    std::optional<StoredSession> session() const {
        if (top_ == Top::object && fields_[0] && fields_[1] && fields_[2] && fields_[3]) {
            return StoredSession{*fields_[0], *fields_[1], *fields_[2], *fields_[3]};
        }
        if (top_ == Top::array && elements_ == 4) {
            return StoredSession{*fields_[0], *fields_[1], *fields_[2], *fields_[3]};
        }
        return std::nullopt;
    }

private:
    enum class Top { none, object, array };
    static constexpr std::array<std::string_view, 4> kKeys{"token", "name", "org", "locale"};

    int field_of_current_key() const {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (current_key_ == kKeys[i]) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // A container is a skipped value of another key of the object; never an array element.
    bool member_may_be_container() const {
        return top_ == Top::object && field_of_current_key() < 0;
    }

    bool scalar(const std::string* text) {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ > 1) {
            return true;
        }
        if (top_ == Top::array) {
            if (text == nullptr || elements_ >= 4) {
                return false;
            }
            fields_[elements_++] = *text;
            return true;
        }
        const int field = field_of_current_key();
        if (field < 0) {
            return true;
        }
        if (text == nullptr) {
            return false;
        }
        fields_[static_cast<std::size_t>(field)] = *text;
        return true;
    }

    Top top_ = Top::none;
    int depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string current_key_;
    std::array<std::optional<std::string>, 4> fields_;
    std::size_t elements_ = 0;
};

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A scratch file that is removed again unless it was renamed into place.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)) {}
    ~ScratchFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    void keep() { path_.clear(); }

private:
    std::string path_;
};

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

// The whole file, or nothing when it cannot be opened or read. Only a regular file of at most
// kStoredSessionLimit bytes counts: a link is not followed, and a FIFO or a device at the path
// neither blocks the read nor feeds it without end.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kStoredSessionLimit) {
        return std::nullopt;
    }
    std::string bytes;
    std::array<char, kStoredSessionLimit + 1> chunk;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got == 0) {
            return bytes;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
        if (bytes.size() > kStoredSessionLimit) {
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<StoredSession> stored_session_from_json(const nlohmann::json& value) {
    const auto text = [](const nlohmann::json& field) -> std::optional<std::string> {
        if (!field.is_string()) {
            return std::nullopt;
        }
        return field.get<std::string>();
    };
    std::array<std::optional<std::string>, 4> fields;
    if (value.is_object()) {
        const char* keys[] = {"token", "name", "org", "locale"};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto found = value.find(keys[i]);
            if (found == value.end()) {
                return std::nullopt;
            }
            fields[i] = text(*found);
        }
    } else if (value.is_array() && value.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            fields[i] = text(value[i]);
        }
    } else {
        return std::nullopt;
    }
    for (const auto& field : fields) {
        if (!field) {
            return std::nullopt;
        }
    }
    return StoredSession{*fields[0], *fields[1], *fields[2], *fields[3]};
}

std::string write_stored_session(const StoredSession& session) {
    return "{\"token\":" + json_string(session.token) + ",\"name\":" + json_string(session.name) +
           ",\"org\":" + json_string(session.org) + ",\"locale\":" + json_string(session.locale) +
           "}";
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
    StoredSessionReader reader;
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return reader.session();
}

SessionFilePath session_file_path(const AppDataDirLookup& app_data_dir) {
    const AppDataDir dir = app_data_dir();
    if (!dir.path) {
        return {std::nullopt, dir.host_error};
    }
    std::filesystem::path folder = *dir.path;
    if (!folder.has_filename()) {
        folder = folder.parent_path();
    }
    std::error_code error;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), error);
        if (error) {
            return {std::nullopt, error.message()};
        }
    }
    // The folder holds the session: its owner alone may list or enter it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return {std::nullopt, system_text(errno)};
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return {std::nullopt, error ? error.message() : system_text(ENOTDIR)};
    }
    return {*dir.path / kSessionFileName, {}};
}

std::optional<std::string> write_session_file(const AppDataDirLookup& app_data_dir,
                                              const StoredSession& session) {
    const SessionFilePath path = session_file_path(app_data_dir);
    if (!path.path) {
        return path.error;
    }
    const std::string text = write_stored_session(session);
    if (text.size() > kStoredSessionLimit) {
        return std::string("The session is too large to store.");
    }
    // Writers take turns on the folder: every call locks its own descriptor, so other threads
    // and other processes wait alike.
    FileDescriptor folder(
        ::open(path.path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return system_text(errno);
    }
    while (::flock(folder.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return system_text(errno);
        }
    }
    // The session goes into a fresh file (0600, created exclusively) that replaces the old one
    // only once it is whole and on disk: a failure or a crash leaves the old file as it was,
    // and whatever stood at the path (a link included) is replaced, never written through.
    std::string scratch_path = path.path->string() + ".XXXXXX";
    FileDescriptor file(::mkostemp(scratch_path.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return system_text(errno);
    }
    ScratchFile scratch(scratch_path);
    if (::fchmod(file.get(), 0600) != 0 || !write_all(file.get(), text) ||
        ::fsync(file.get()) != 0 || ::rename(scratch_path.c_str(), path.path->c_str()) != 0) {
        return system_text(errno);
    }
    scratch.keep();
    (void)::fsync(folder.get());
    return std::nullopt;
}

std::optional<std::string> store_session(const AppDataDirLookup& app_data_dir,
                                         const StoredSession& session) {
    if (auto failure = write_session_file(app_data_dir, session)) {
        return failure;
    }
    // The file holds the session now; a Keychain that refuses it is dropped without a trace.
    if (const auto value = to_c_string(write_stored_session(session))) {
        std::vector<char> err(kErrorCapacity, '\0');
        (void)mirvo_keychain_store(value->c_str(), err.data(), kErrorCapacity);
    }
    return std::nullopt;
}

std::optional<StoredSession> load_session(const AppDataDirLookup& app_data_dir) {
    std::vector<char> out(kSessionCapacity, '\0');
    std::vector<char> err(kErrorCapacity, '\0');
    if (mirvo_keychain_load(out.data(), kSessionCapacity, err.data(), kErrorCapacity) == 0) {
        const std::string text = read_c_buffer(out.data(), out.size());
        if (!text.empty()) {
            if (auto session = read_stored_session(text)) {
                // The Keychain is the master copy: the file follows it.
                (void)write_session_file(app_data_dir, *session);
                return session;
            }
        }
    }
    const SessionFilePath path = session_file_path(app_data_dir);
    if (!path.path) {
        return std::nullopt;
    }
    const auto bytes = read_file(*path.path);
    if (!bytes || !is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return read_stored_session(*bytes);
}

std::optional<std::string> clear_session(const AppDataDirLookup& app_data_dir) {
    std::vector<char> err(kErrorCapacity, '\0');
    (void)mirvo_keychain_clear(err.data(), kErrorCapacity);
    const SessionFilePath path = session_file_path(app_data_dir);
    if (!path.path) {
        return path.error;
    }
    if (::unlink(path.path->c_str()) != 0 && errno != ENOENT) {
        return system_text(errno);
    }
    return std::nullopt;
}

} // namespace mirvo::plugin
