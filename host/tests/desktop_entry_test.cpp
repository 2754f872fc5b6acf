/*
 * Checks building and registering of the desktop entry that makes the launcher the handler of the
 * app's URL schemes. exec_argument quotes the launcher path for the Exec key, and
 * desktop_entry_text assembles the whole entry. register_url_schemes writes the entry and an
 * optional icon, then makes the entry the default handler. The last test runs the real xdg-mime
 * against temporary XDG folders, so the user's own configuration is not touched.
 */
#include "desktop_entry.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace velomar::host {
namespace {

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscaped) {
    struct Case {
        const char* argument;
        std::optional<std::string> exec;
    };
    const Case cases[] = {
        {"/opt/Velomar.app/velomar", "/opt/Velomar.app/velomar"},
        {"/home/a b/Velomar.app/velomar", "\"/home/a b/Velomar.app/velomar\""},
        {"/x/$HOME/`id`/\"q\"", "\"/x/\\$HOME/\\`id\\`/\\\"q\\\"\""},
        {"/x/back\\slash", "\"/x/back\\\\slash\""},
        {"/x/100%/v", "/x/100%%/v"},
        {"/x/a;b&c|d", "\"/x/a;b&c|d\""},
        {"/x/new\nline", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exec_argument(c.argument), c.exec) << c.argument;
    }
}

TEST(DesktopEntry, EntryNamesTheLauncherAndTheSchemes) {
    auto text =
        desktop_entry_text("Velomar", "/opt/My Apps/Velomar.app/velomar", {"velomar-mirvo"});
    ASSERT_TRUE(text);
    // A backslash of the quoted argument is written doubled again in the key's value.
    EXPECT_NE(text->find("\nExec=\"/opt/My Apps/Velomar.app/velomar\" %u\n"), std::string::npos);
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/velomar-mirvo;\n"), std::string::npos);
    // rfind at position 0 is a prefix test: the entry must begin with its group header.
    EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
    // With no icon argument the entry has no Icon key.
    EXPECT_EQ(text->find("Icon="), std::string::npos);
    auto with_icon = desktop_entry_text("Velomar", "/opt/velomar", {"velomar-mirvo"}, "com.v.m");
    EXPECT_NE(with_icon->find("\nIcon=com.v.m\n"), std::string::npos);
    auto slashed = desktop_entry_text("Velomar", "/opt/a\\b/velomar", {"velomar-mirvo"});
    // a\b becomes a\\b inside the quotes, and escaping the key's value doubles that again, giving
    // four backslashes in the file and eight in this source.
    EXPECT_NE(slashed->find("\nExec=\"/opt/a\\\\\\\\b/velomar\" %u\n"), std::string::npos);
}

// Collects a command's standard output in 256-byte pieces until fgets reaches the end.
std::string run_output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    pclose(pipe);
    return out;
}

// The real xdg-mime, against a private configuration folder.
TEST(DesktopEntry, RegistrationMakesTheEntryTheSchemesHandler) {
    // mkdtemp fills in the XXXXXX in place and creates the folder; remove_all at the end deletes
    // it.
    char pattern[] = "/tmp/desktop-entry-XXXXXX";
    std::filesystem::path root = mkdtemp(pattern);
    // The value is copied into a string because setenv may overwrite the storage that getenv's
    // pointer refers to.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string saved_config = saved ? saved : "";
    // xdg-mime writes the default-handler choice under XDG_CONFIG_HOME, so it goes into the
    // temporary folder.
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    std::filesystem::create_directories(root / "config");
    auto applications = root / "data" / "applications";

    // The length is given because the literal holds a NUL byte, where a plain char pointer would
    // end the string.
    const std::string icon("\x89PNG\r\n\x1a\n\0icon", 13);
    auto result = register_url_schemes(applications, "com.velomar.mirvo", "Velomar",
                                       "/opt/Velomar.app/velomar", {"velomar-mirvo"}, icon);
    ASSERT_TRUE(result) << result.error();
    std::ifstream entry(applications / "com.velomar.mirvo.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find("Exec=/opt/Velomar.app/velomar %u"), std::string::npos);
    // The icon goes into the user's icon theme, where the entry's icon name finds it.
    EXPECT_NE(text.str().find("\nIcon=com.velomar.mirvo\n"), std::string::npos);
    // The icon lands in root/data/icons, a sibling of the applications folder passed in, and is
    // named after the application id.
    std::ifstream icon_file(root / "data" / "icons" / "hicolor" / "32x32" / "apps" /
                                "com.velomar.mirvo.png",
                            std::ios::binary);
    std::stringstream icon_bytes;
    icon_bytes << icon_file.rdbuf();
    EXPECT_EQ(icon_bytes.str(), icon);
    // XDG_DATA_HOME points xdg-mime at the temporary applications folder so that it finds the
    // entry.
    EXPECT_EQ(run_output("XDG_DATA_HOME='" + (root / "data").string() +
                         "' xdg-mime query default x-scheme-handler/velomar-mirvo"),
              "com.velomar.mirvo.desktop\n");

    // A second start replaces the entry whole.
    ASSERT_TRUE(register_url_schemes(applications, "com.velomar.mirvo", "Velomar",
                                     "/elsewhere/velomar", {"velomar-mirvo"}));
    std::ifstream again(applications / "com.velomar.mirvo.desktop");
    std::stringstream second;
    second << again.rdbuf();
    EXPECT_NE(second.str().find("Exec=/elsewhere/velomar %u"), std::string::npos);
    // No trace of the first launcher path remains after the rewrite.
    EXPECT_EQ(second.str().find("/opt/"), std::string::npos);

    // Restores the caller's XDG_CONFIG_HOME, or removes it if it was unset.
    if (saved) {
        setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace velomar::host
