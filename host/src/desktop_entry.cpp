#include "desktop_entry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace velomar::host {
namespace {

// A string value: a backslash is written doubled.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\\') {
            out += '\\';
        }
    }
    return out;
}

bool has_control(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// Runs a program with its output discarded; answers whether it exited with 0.
Result<void> run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return fail(std::system_category().message(started));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(std::system_category().message(errno));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(args[0] + " failed");
    }
    return {};
}

} // namespace

std::optional<std::string> exec_argument(std::string_view argument) {
    if (argument.empty() || has_control(argument)) {
        return std::nullopt;
    }
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    bool quote = argument.find_first_of(kReserved) != std::string_view::npos;
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
        if (c == '%') {
            out += '%'; // "%%" is a literal percent, not a field code
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

std::optional<std::string> desktop_entry_text(std::string_view name,
                                              const std::filesystem::path& launcher,
                                              const std::vector<std::string>& schemes) {
    auto program = exec_argument(launcher.string());
    if (!program || has_control(name)) {
        return std::nullopt;
    }
    std::string mime_types;
    for (const auto& scheme : schemes) {
        mime_types += "x-scheme-handler/" + scheme + ";";
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           escape_value(name) +
           "\n"
           "Exec=" +
           escape_value(*program) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           mime_types + "\n";
}

Result<void> register_url_schemes(const std::filesystem::path& applications,
                                  const std::string& identifier, std::string_view name,
                                  const std::filesystem::path& launcher,
                                  const std::vector<std::string>& schemes) {
    auto text = desktop_entry_text(name, launcher, schemes);
    if (!text) {
        return fail("the launcher's path cannot be written into a desktop entry");
    }
    std::error_code error;
    std::filesystem::create_directories(applications, error);
    if (error) {
        return fail(error.message());
    }
    const std::string file_name = identifier + ".desktop";
    const auto target = applications / file_name;
    const auto partial = applications / ("." + file_name + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << *text;
        if (!out.flush()) {
            return fail("cannot write " + partial.string());
        }
    }
    std::filesystem::rename(partial, target, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return fail(error.message());
    }
    for (const auto& scheme : schemes) {
        auto registered =
            run_quietly({"xdg-mime", "default", file_name, "x-scheme-handler/" + scheme});
        if (!registered) {
            return registered;
        }
    }
    return {};
}

} // namespace velomar::host
