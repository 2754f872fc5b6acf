#include "open_target.hpp"
#include "velomar/support/launcher.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace velomar::host::opener {
namespace {

const std::vector<std::string> kScope = {"mailto:*", "tel:*", "http://*", "https://*"};

TEST(OpenerScope, OnlyWebMailAndPhoneUrlsMayBeOpened) {
    for (const std::string url :
         {"https://app.velomar.test/mirvos/abc", "http://localhost:3000/", "HTTPS://Example.test/a",
          "mailto:team@velomar.test", "tel:+4930123456"}) {
        EXPECT_TRUE(url_to_open(url, kScope, {}).ok()) << url;
    }
    for (const std::string url :
         {"file:///etc/passwd", "javascript:alert(1)", "JavaScript:alert(1)",
          "data:text/html,<script>alert(1)</script>", "velomar-mirvo://callback?token=x",
          "/etc/passwd", "-h", "", "smb://host/share", "x-terminal-emulator:sh"}) {
        auto result = url_to_open(url, kScope, {});
        ASSERT_FALSE(result.ok()) << url;
        EXPECT_EQ(result.error(), "Not allowed to open url " + url);
    }
    EXPECT_FALSE(url_to_open("https://evil.example/", kScope, {"https://evil.example/*"}).ok());
    EXPECT_FALSE(url_to_open("https://app.velomar.test/", {}, {}).ok()); // nothing by default
}

TEST(OpenerReveal, RevealsTheFolderOfAnExistingAbsolutePath) {
    const auto folder = std::filesystem::temp_directory_path();
    const auto file = folder / ("velomar-reveal-" + std::to_string(getpid()));
    std::ofstream(file) << "x";
    auto revealed = folder_to_reveal(file.string());
    ASSERT_TRUE(revealed.ok()) << revealed.error();
    EXPECT_EQ(revealed.value(), folder.lexically_normal());
    std::filesystem::remove(file);

    EXPECT_FALSE(folder_to_reveal(file.string()).ok()); // gone
    EXPECT_FALSE(folder_to_reveal("relative/path").ok());
    EXPECT_FALSE(folder_to_reveal("").ok());
}

// The opener is found on PATH and gets the URL as its one argument, with no shell between:
// quotes, spaces and $() reach it unchanged.
TEST(OpenerLaunch, StartsTheOpenerFromPathWithTheUrlAsItsOnlyArgument) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("velomar-fake-opener-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto log = folder / "args";
    {
        std::ofstream script(folder / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << log.string() << "'\n";
    }
    std::filesystem::permissions(folder / "xdg-open", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (folder.string() + ":" + old_path).c_str(), 1);

    const std::string url = "https://app.velomar.test/a b?x='$(touch pwned)'";
    auto child = support::start_program({"xdg-open", url});
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(child.started()) << child.error;
    EXPECT_EQ(support::wait_for_exit(child.pid), 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    std::filesystem::remove_all(folder);

    auto missing = support::start_program({"velomar-no-such-program"});
    EXPECT_EQ(missing.error, ENOENT);
}

} // namespace
} // namespace velomar::host::opener
