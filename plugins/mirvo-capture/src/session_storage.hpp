// The signed-in session in its two copies: the file companion-session.json in the application
// data folder and the capture engine's Keychain item. The Keychain comes first when loading and
// clearing; the file comes first when storing, and only the file's result decides the answer.
// Nothing is logged, and no answer or failure text ever carries a session's content.
//
// The three commands run on the calling thread and block on the file system and the Keychain
// (up to the engine's 25 s bound per Keychain call). Writes of the file take turns under a lock
// on the data folder and replace the file whole, so readers see one session or the other.
#pragma once

#include "stored_session.hpp"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::plugin {

inline constexpr const char* kSessionFileName = "companion-session.json";

// The host's answer when asked for the application data folder: the path, or the host's own
// text when it cannot name one.
struct AppDataDir {
    std::optional<std::filesystem::path> path;
    std::string host_error;
};
// Asked anew at every use; nothing is cached.
using AppDataDirLookup = std::function<AppDataDir()>;

// The command `store_session`: nullopt is the answer null; otherwise the failure text (the host's
// or the system's, from the file). A Keychain that refuses the session is no failure.
std::optional<std::string> store_session(const AppDataDirLookup& app_data_dir,
                                         const StoredSession& session);

// The command `load_session`: the Keychain's session (which then rewrites the file), else the
// file's, else nullopt (the answer null). It never fails.
std::optional<StoredSession> load_session(const AppDataDirLookup& app_data_dir);

// The command `clear_session`: nullopt is the answer null; otherwise the failure text of the
// file's removal (the Keychain has been cleared by then). A missing file is no failure.
std::optional<std::string> clear_session(const AppDataDirLookup& app_data_dir);

// The session file's path, after creating the application data folder (mode 0700; its parents
// as usual) when it is missing; or the host's or the system's failure text.
struct SessionFilePath {
    std::optional<std::filesystem::path> path;
    std::string error;
};
SessionFilePath session_file_path(const AppDataDirLookup& app_data_dir);

// Writes the session file: a new file with permission bits 0600, synced and renamed over the
// old one, so a file left wider by an earlier run is replaced by a 0600 one. A session whose
// text exceeds what a load accepts (8,192 bytes) is refused. nullopt, or the failure text.
std::optional<std::string> write_session_file(const AppDataDirLookup& app_data_dir,
                                              const StoredSession& session);

} // namespace mirvo::plugin
