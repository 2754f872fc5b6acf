/*
 * Writes a desktop entry for the launcher and makes it the default handler of the configured URL
 * schemes. register_url_schemes builds the entry text with desktop_entry_text, which quotes the
 * launcher's path through exec_argument. It then writes an optional icon and the entry, each
 * through replace_file's write-and-rename. Finally it runs xdg-mime once per scheme, with each run
 * bounded by kHelperWait. The first failing step stops the sequence and its error is returned, and
 * files written before that point stay in place.
 */
#include "desktop_entry.hpp"

#include "velomar/support/launcher.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

namespace velomar::host {
namespace {

// A string value: a backslash is written doubled.
std::string escape_value(std::string_view text) {
    // Example: a\b becomes a\\b. No other character changes, so callers refuse control characters
    // separately.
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
        // Bytes below 0x20 and DEL count as control characters. Bytes of 0x80 and above, such as
        // UTF-8, pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// xdg-mime is a shell script that reads the user's configuration: it gets a bound.
constexpr std::chrono::seconds kHelperWait{30};

// Runs a program with its output discarded; answers whether it exited with 0.
Result<void> run_quietly(const std::vector<std::string>& args) {
    support::LaunchOptions options;
    options.output_null = true;
    const auto launch = support::start_program(args, options);
    if (!launch.started()) {
        // launch.error is read as a system error code and turned into its message text.
        return fail(std::system_category().message(launch.error));
    }
    const auto status = support::wait_for_exit_within(launch.pid, kHelperWait);
    // Any result other than 0 from the wait is reported as a failure of the program named in
    // args[0].
    if (status != 0) {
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

namespace {

// Writes the file beside its place and renames it there, so a reader never sees a part of it.
Result<void> replace_file(const std::filesystem::path& folder, const std::string& file_name,
                          std::string_view bytes) {
    std::error_code error;
    // Missing parent folders are created, and a folder that already exists is not an error.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(error.message());
    }
    // The partial copy is hidden and lives in the same folder as its target, for example
    // .app.desktop.partial for app.desktop.
    const auto partial = folder / ("." + file_name + ".partial");
    {
        // The stream closes at the end of this block, so the bytes are flushed and the file closed
        // before the rename.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            return fail("cannot write " + partial.string());
        }
    }
    std::filesystem::rename(partial, folder / file_name, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return fail(error.message());
    }
    return {};
}

} // namespace

std::optional<std::string> desktop_entry_text(std::string_view name,
                                              const std::filesystem::path& launcher,
                                              const std::vector<std::string>& schemes,
                                              std::string_view icon_name) {
    // The Exec value is escaped twice. exec_argument applies the quoting rules first, and then
    // escape_value doubles every backslash, as desktop string values require.
    auto program = exec_argument(launcher.string());
    if (!program || has_control(name) || has_control(icon_name)) {
        return std::nullopt;
    }
    std::string mime_types;
    // Each scheme adds one "x-scheme-handler/<scheme>;" to the list. For example, {"myapp"} gives
    // MimeType=x-scheme-handler/myapp;.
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
           mime_types + "\n" + (icon_name.empty() ? "" : "Icon=" + escape_value(icon_name) + "\n");
}

Result<void> register_url_schemes(const std::filesystem::path& applications,
                                  const std::string& identifier, std::string_view name,
                                  const std::filesystem::path& launcher,
                                  const std::vector<std::string>& schemes,
                                  std::string_view icon_png) {
    // The icon name is the identifier only when an icon PNG is given. It names the file written
    // below: identifier.png under icons/hicolor/32x32/apps, beside the applications folder.
    auto text = desktop_entry_text(name, launcher, schemes, icon_png.empty() ? "" : identifier);
    if (!text) {
        return fail("the launcher's path cannot be written into a desktop entry");
    }
    // The icon is written first, so if it cannot be written the entry is not written either.
    if (!icon_png.empty()) {
        auto icon =
            replace_file(applications.parent_path() / "icons" / "hicolor" / "32x32" / "apps",
                         identifier + ".png", icon_png);
        if (!icon) {
            return icon;
        }
    }
    const std::string file_name = identifier + ".desktop";
    if (auto entry = replace_file(applications, file_name, *text); !entry) {
        return entry;
    }
    // Schemes are registered one at a time. The first failure stops the rest, and schemes
    // registered before it remain registered.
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
