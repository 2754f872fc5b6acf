/*
 * Validates recording references as single path components and prepares the listens folder beneath
 * the app data folder, tightening the permissions of both. path_text turns paths into UTF-8 text
 * for the engine.
 */
#include "local_ref.hpp"

#include "c_text.hpp"

#include <mirvo/white_space.hpp>

namespace mirvo::plugin {
std::string trim_white_space(std::string_view text) {
    return text::trimWhiteSpace(text);
}

Result<std::string> validate_local_ref(std::string_view local_ref) {
    // Trimmed first, so "  rec1\n" is accepted as "rec1".
    std::string trimmed = trim_white_space(local_ref);
    // Any "..", even inside a name such as "a..b", is rejected, as are both slash kinds.
    if (trimmed.empty() || trimmed == "." || trimmed.find('/') != std::string::npos ||
        trimmed.find('\\') != std::string::npos || trimmed.find("..") != std::string::npos) {
        return fail(kInvalidLocalRef);
    }
    return trimmed;
}

Result<std::filesystem::path> listens_dir(const Result<std::filesystem::path>& app_data_dir) {
    if (!app_data_dir) {
        return fail(app_data_dir.error());
    }
    namespace fs = std::filesystem;
    const fs::path& data = app_data_dir.value();
    fs::path dir = data / "listens";
    std::error_code ec;
    // Created before the permission changes, so both folders exist when their modes are set.
    fs::create_directories(dir, ec);
    if (ec) {
        return fail(ec.message());
    }
    // Recordings of calls are private to the user, whatever the umask or an older version left.
    const fs::perms data_perms = fs::status(data, ec).permissions();
    // The data folder is only narrowed when group or others hold any bit. A failing status call
    // leaves `ec` set and is reported just below.
    if (!ec && (data_perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    if (ec) {
        return fail(ec.message());
    }
    // Reset to 0700 on every call, whatever mode the folder already had.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        return fail(ec.message());
    }
    return dir;
}

std::string path_text(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

} // namespace mirvo::plugin
