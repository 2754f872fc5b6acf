/*
 * Table tests for the callback URL checks: which prefixes is_callback_url accepts, and how
 * read_open_url_payload reads a JSON array of URLs.
 */
#include "callback_urls.hpp"

#include <gtest/gtest.h>

namespace velomar {
namespace {

TEST(CallbackUrls, PrefixTable) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"velomar-mirvo://", true},
        {"velomar-mirvo://auth/callback?state=s&token=t", true},
        {"http://127.0.0.1:", true},
        {"http://127.0.0.1:53682/callback", true},
        {"http://localhost:", true},
        {"http://localhost:8080/cb", true},
        {"velomar-mirvo:/", false},
        {"velomar-mirvo:auth", false},
        {"Velomar-mirvo://auth", false},
        {"velomar-mirv0://auth", false},
        {"velomar-mirvo", false},
        {"other-scheme://auth/callback", false},
        {"http://127.0.0.1/callback", false},
        {"http://localhost/callback", false},
        {"https://127.0.0.1:443/", false},
        {"https://localhost:8080/", false},
        {"http://127.0.0.2:80/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_callback_url(c.url), c.accepted) << c.url;
    }
}

TEST(CallbackUrls, PayloadTable) {
    using Urls = std::vector<std::string>;
    struct Case {
        const char* payload;
        std::optional<Urls> urls;
    };
    // A payload is a JSON array of URL strings, with whitespace allowed around it; each URL comes
    // back normalised (host lower-cased, root path added, space percent-encoded). One bad element,
    // trailing text, a non-array, broken JSON, empty text or invalid UTF-8 rejects the whole
    // payload, while [] gives an empty list.
    const Case cases[] = {
        {R"(["velomar-mirvo://auth/callback?state=s&token=t"])",
         Urls{"velomar-mirvo://auth/callback?state=s&token=t"}},
        {R"( ["http://LOCALHOST:8080", "velomar-mirvo://h/a b"] )",
         Urls{"http://localhost:8080/", "velomar-mirvo://h/a%20b"}},
        {"[]", Urls{}},
        {"[\"velomar-mirvo://x\"]\n\t ", Urls{"velomar-mirvo://x"}},
        {R"(["velomar-mirvo://x", "not a url"])", std::nullopt},
        {R"(["velomar-mirvo://x", 3])", std::nullopt},
        {R"(["velomar-mirvo://x"] x)", std::nullopt},
        {R"(["velomar-mirvo://x"][])", std::nullopt},
        {R"("velomar-mirvo://x")", std::nullopt},
        {R"({"url": "velomar-mirvo://x"})", std::nullopt},
        {R"(["velomar-mirvo://x")", std::nullopt},
        {"", std::nullopt},
        {"[\"velomar-mirvo://\xff\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_open_url_payload(c.payload), c.urls) << c.payload;
    }
}

} // namespace
} // namespace velomar
