/*
 * Tests check_access and window_pattern_matches against one sample list. The list allows three
 * keys for window "main" and denies two. "plugin:opener|open_url" is on both lists, and the tests
 * expect the denial to win. Each refusal is checked by a fragment of its error text.
 */
#include "access.hpp"

#include <gtest/gtest.h>

namespace velomar::host {
namespace {

AccessList sample() {
    AccessList list;
    list.allowed.emplace("plugin:app|version", AccessEntry{true, {"main"}, {}, {}});
    list.allowed.emplace("plugin:http|fetch",
                         AccessEntry{true, {"main"}, {"http://localhost:*/*"}, {}});
    list.allowed.emplace("plugin:opener|open_url", AccessEntry{true, {"main"}, {}, {}});
    list.denied.emplace("plugin:opener|open_url", true);
    list.denied.emplace("plugin:opener|open_path", true);
    return list;
}

TEST(Access, AllowsAListedKeyFromTheEmbeddedPageOfWindowMain) {
    const AccessList list = sample();
    // The fetch entry's third field is what comes back as allowed_urls.
    auto entry = check_access(list, "plugin:http|fetch", {"main", true});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry.value()->allowed_urls, std::vector<std::string>{"http://localhost:*/*"});
}

TEST(Access, RefusesUnknownDeniedForeignAndOtherWindowCalls) {
    // The cases show three rules. Keys compare case-sensitively ("Version"), and a window pattern
    // must match the whole label ("mainx"). A source whose second field is false gets the
    // remote-origin refusal even for an allowed key and window.
    struct Case {
        const char* key;
        CallSource source;
        const char* text;
    } cases[] = {
        {"plugin:app|name", {"main", true}, "plugin:app|name not allowed by the access list"},
        {"plugin:app|Version", {"main", true}, "not allowed by the access list"},
        {"plugin:opener|open_url",
         {"main", true},
         "plugin:opener|open_url denied by the access list"},
        {"plugin:opener|open_path", {"main", true}, "denied"},
        {"plugin:app|version", {"other", true}, "not allowed on window \"other\""},
        {"plugin:app|version", {"mainx", true}, "not allowed on window"},
        {"plugin:app|version", {"main", false}, "not allowed from a remote origin"},
    };
    const AccessList list = sample();
    for (const auto& c : cases) {
        auto entry = check_access(list, c.key, c.source);
        ASSERT_FALSE(entry) << c.key;
        EXPECT_NE(entry.error().find(c.text), std::string::npos) << entry.error();
    }
}

TEST(Access, NothingIsAllowedByDefault) {
    // An empty list refuses every key.
    EXPECT_FALSE(check_access(AccessList{}, "plugin:app|version", {"main", true}));
}

TEST(Access, WindowPatternsMatchWhole) {
    EXPECT_TRUE(window_pattern_matches("main", "main"));
    EXPECT_FALSE(window_pattern_matches("main", "main2"));
    EXPECT_FALSE(window_pattern_matches("main", "mai"));
    EXPECT_TRUE(window_pattern_matches("*", "anything"));
}

} // namespace
} // namespace velomar::host
