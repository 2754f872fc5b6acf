#include "relaunch.hpp"

#include "velomar/support/launcher.hpp"

#include <cerrno>
#include <cstring>
#include <glib.h>
#include <unistd.h>

namespace velomar::shell {
namespace {

constexpr const char* kLauncherName = "velomar";

bool has_app_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    return name.compare(dot + 1, std::string::npos, "app") == 0;
}

std::string system_error_text(int error) {
    return std::strerror(error);
}

// The kernel's record of the running executable. Unlike the macOS call it resolves links, so a
// link to the launcher placed elsewhere still finds the bundle.
Result<std::filesystem::path> executable_path() {
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return host::fail(system_error_text(errno));
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable) {
    for (std::filesystem::path at = executable; !at.empty(); at = at.parent_path()) {
        if (has_app_extension(at.filename().string())) {
            return at;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    return std::nullopt;
}

std::string shell_quote(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    const std::string utf8(valid);
    g_free(valid);
    std::string out = "'";
    for (char c : utf8) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string relaunch_script(pid_t pid, const std::filesystem::path& launcher) {
    // An update killed half way through a swap without exchange leaves the old bundle aside under
    // this name, and no bundle: it goes back before the launcher is started.
    const auto bundle = launcher.parent_path();
    // Appended rather than "." + name: GCC 12 sees a false overlap in the latter (-Wrestrict)
    // under Debian's fortified release flags.
    std::string aside = ".";
    aside += bundle.filename().string();
    aside += ".previous";
    const auto previous = bundle.parent_path() / aside;
    return "trap '' HUP; while /bin/kill -0 " + std::to_string(pid) +
           " 2>/dev/null; do /bin/sleep 0.2; done; /bin/sleep 1.5; [ -e " +
           shell_quote(bundle.string()) + " ] || [ ! -d " + shell_quote(previous.string()) +
           " ] || /bin/mv -T " + shell_quote(previous.string()) + " " +
           shell_quote(bundle.string()) + "; exec " + shell_quote(launcher.string());
}

Result<void> schedule_app_relaunch() {
    auto executable = executable_path();
    if (!executable) {
        return host::fail(executable.error());
    }
    auto bundle = find_app_bundle(executable.value());
    if (!bundle) {
        return host::fail(kNoBundleText);
    }
    const std::string script = relaunch_script(getpid(), *bundle / kLauncherName);

    // The script outlives this process, in a process group of its own, with no stream of it.
    support::LaunchOptions options;
    options.search_path = false;
    options.stdin_null = true;
    options.output_null = true;
    options.own_process_group = true;
    const auto launch = support::start_program({"/bin/sh", "-c", script}, options);
    if (!launch.started()) {
        return host::fail(system_error_text(launch.error));
    }
    return {};
}

} // namespace velomar::shell
