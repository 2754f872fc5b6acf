/*
 * Checks parse_url's reading of absolute URLs into lowercased, normalized components, and
 * url_in_scope's matching of a parsed URL against allow and deny patterns. Because matching works
 * on parsed host, port and path, text that merely looks like an allowed prefix does not match. A
 * matching deny pattern overrides any allow pattern.
 */
#include "velomar/host/url_scope.hpp"

#include <gtest/gtest.h>

namespace velomar::host {
namespace {

TEST(UrlParse, ReadsComponentsOfSpecialUrls) {
    // The scheme and host are lowercased while the user name and password keep their case;
    // /a/./b/../c resolves to /a/c.
    auto url = parse_url("HTTP://User:Pw@LocalHost:3000/a/./b/../c?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->username, "User");
    EXPECT_EQ(url->password, "Pw");
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, "3000");
    EXPECT_EQ(url->path, "/a/c");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "frag");
    // The origin keeps only scheme, host and port.
    EXPECT_EQ(url->origin(), "http://localhost:3000");
}

TEST(UrlParse, DropsDefaultPortsAndReadsOpaqueUrls) {
    // The default port 443 is dropped, and the empty path is written as "/".
    EXPECT_EQ(parse_url("https://example.com:443")->href(), "https://example.com/");
    auto mail = parse_url("mailto:someone@example.com");
    ASSERT_TRUE(mail);
    // Without "//" after the scheme the URL is opaque, and the rest is its path.
    EXPECT_TRUE(mail->opaque);
    EXPECT_EQ(mail->path, "someone@example.com");
    EXPECT_EQ(parse_url("velomar://localhost/index.html")->origin(), "velomar://localhost");
}

TEST(UrlParse, RefusesTextThatIsNoAbsoluteUrl) {
    // Each is refused: empty text, a missing scheme, a relative path, an empty host, a space in
    // the host, a port above 65535, a non-digit port and a scheme starting with a digit.
    for (const char* text : {"", ":x", "/relative", "http://", "http://a b/", "http://host:99999/",
                             "http://host:12a/", "1http://x/"}) {
        EXPECT_FALSE(parse_url(text)) << text;
    }
}

struct ScopeCase {
    const char* url;
    bool allowed;
};

// Lets gtest print a failing parameter as its URL.
void PrintTo(const ScopeCase& c, std::ostream* os) {
    *os << c.url;
}

class HttpScope : public testing::TestWithParam<ScopeCase> {};

TEST_P(HttpScope, IsCheckedOnParsedComponents) {
    // Any port of localhost over http, and any path of the https host.
    const std::vector<std::string> allowed = {"http://localhost:*/*",
                                              "https://app.velomar.example/*"};
    auto url = parse_url(GetParam().url);
    ASSERT_TRUE(url) << GetParam().url;
    // The deny list is empty, so only the allow patterns decide.
    EXPECT_EQ(url_in_scope(*url, allowed, {}), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpScope,
    testing::Values(ScopeCase{"http://localhost:3000/api/mirvos", true},
                    ScopeCase{"http://localhost:41234/x?y=1", true},
                    ScopeCase{"http://localhost/", true}, ScopeCase{"HTTP://LOCALHOST:5/", true},
                    ScopeCase{"https://app.velomar.example/api/timers", true},
                    ScopeCase{"https://app.velomar.example", true},
                    // The user-info trick: the host is evil.example.
                    ScopeCase{"http://localhost:1@evil.example/", false},
                    ScopeCase{"http://localhost@evil.example/", false},
                    ScopeCase{"http://evil.example/http://localhost:1/", false},
                    ScopeCase{"http://localhost.evil.example:3000/", false},
                    ScopeCase{"https://localhost:3000/", false},
                    ScopeCase{"http://app.velomar.example/", false},
                    ScopeCase{"https://app.velomar.example:8443/", false},
                    ScopeCase{"https://app.velomar.example.evil.example/", false},
                    ScopeCase{"http://127.0.0.1:3000/", false}));

TEST(UrlScope, DenyWinsAndOpaquePatternsMatchTheRest) {
    auto url = parse_url("http://localhost:3000/private/x");
    ASSERT_TRUE(url);
    // The deny pattern matches, so the URL is refused although the allow pattern matches too.
    EXPECT_FALSE(url_in_scope(*url, {"http://localhost:*/*"}, {"http://localhost:*/private/*"}));
    const std::vector<std::string> opener = {"mailto:*", "tel:*", "http://*", "https://*"};
    EXPECT_TRUE(url_in_scope(*parse_url("mailto:a@example.com"), opener, {}));
    EXPECT_TRUE(url_in_scope(*parse_url("tel:+123"), opener, {}));
    EXPECT_TRUE(url_in_scope(*parse_url("https://example.com/a"), opener, {}));
    EXPECT_FALSE(url_in_scope(*parse_url("file:///etc/passwd"), opener, {}));
    EXPECT_FALSE(url_in_scope(*parse_url("javascript:alert(1)"), opener, {}));
}

} // namespace
} // namespace velomar::host
