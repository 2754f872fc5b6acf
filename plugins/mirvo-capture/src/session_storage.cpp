/*
 * Keeps the session in two places: a file under the host's application data folder and the
 * engine's Keychain item. Storing writes the file first and then offers the same text to the
 * Keychain. Loading prefers a Keychain text that parses, rewrites the file from it, and falls back
 * to the file. Clearing empties the Keychain before it unlinks the file. Every command resolves
 * the path anew through session_file_path, which also creates the folder.
 */
#include "session_storage.hpp"

#include "c_text.hpp"
#include "posix_file.hpp"
#include "session_keychain.hpp"
#include "system_text.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mirvo::plugin {
namespace {

// A stored text is what the Keychain's buffer can hold; a larger file is no session file.
constexpr std::size_t kStoredSessionLimit = kRecordBufferSize;

} // namespace

SessionFilePath session_file_path(const AppDataDirLookup& app_data_dir) {
    const AppDataDir dir = app_data_dir();
    if (!dir.path) {
        return {std::nullopt, dir.host_error};
    }
    std::filesystem::path folder = *dir.path;
    // A path with a trailing separator, such as /data/app/, has no filename; its parent_path
    // /data/app names the folder itself.
    if (!folder.has_filename()) {
        folder = folder.parent_path();
    }
    std::error_code error;
    // Only the parents get default modes here, so the mkdir below is what creates the folder
    // itself with 0700.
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
    // EEXIST also covers a plain file at that path; this check catches it and reports ENOTDIR's
    // text when no error code was set.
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
    // The write limit equals the read limit in load_session, so any file written here can be read
    // back whole.
    if (text.size() > kStoredSessionLimit) {
        return std::string("The session is too large to store.");
    }
    return replace_file(*path.path, text);
}

std::optional<std::string> store_session(const AppDataDirLookup& app_data_dir,
                                         const StoredSession& session) {
    if (auto failure = write_session_file(app_data_dir, session)) {
        return failure;
    }
    // The file holds the session now; a Keychain that refuses it is dropped without a trace.
    (void)keychain_store(write_stored_session(session));
    return std::nullopt;
}

std::optional<StoredSession> load_session(const AppDataDirLookup& app_data_dir) {
    // An empty Keychain text counts as no item and falls through to the file.
    if (const auto text = keychain_load(); text && !text->empty()) {
        if (auto session = read_stored_session(*text)) {
            // The Keychain is the master copy: the file follows it.
            (void)write_session_file(app_data_dir, *session);
            return session;
        }
    }
    const SessionFilePath path = session_file_path(app_data_dir);
    if (!path.path) {
        return std::nullopt;
    }
    const auto bytes = read_regular_file(*path.path, kStoredSessionLimit);
    // Bytes that are not valid UTF-8 are refused rather than repaired, so a damaged file loads as
    // no session.
    if (!bytes || !is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return read_stored_session(*bytes);
}

std::optional<std::string> clear_session(const AppDataDirLookup& app_data_dir) {
    (void)keychain_clear();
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
