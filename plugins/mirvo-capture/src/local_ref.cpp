#include "local_ref.hpp"

#include "c_text.hpp"

#include <mirvo/white_space.hpp>

namespace mirvo::plugin {
std::string trim_white_space(std::string_view text) {
    return text::trimWhiteSpace(text);
}

Result<std::string> validate_local_ref(std::string_view local_ref) {
    std::string trimmed = trim_white_space(local_ref);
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
    std::filesystem::path dir = app_data_dir.value() / "listens";
    std::error_code ec;
    // create_directories asks for 0777; the umask applies.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(ec.message());
    }
    return dir;
}

std::string path_text(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

} // namespace mirvo::plugin
