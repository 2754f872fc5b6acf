/*
 * Checks that parse_url's href follows the URL standard by comparing it with Node's URL class on a
 * table of inputs, including ones that must be refused. The inputs go to Node through a temporary
 * JSON file, and Node's answers come back as a JSON array in the same order. Two further tests pin
 * a few callback serializations. They also show that url_in_scope matches the same normalized
 * parts that href writes out.
 */
#include "velomar/host/url.hpp"
#include "velomar/host/url_scope.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velomar::host {
namespace {

// Gives the href of a successful parse, and nullopt when the text is refused.
std::optional<std::string> serialize_url(std::string_view text) {
    auto url = parse_url(text);
    return url ? std::optional<std::string>(url->href()) : std::nullopt;
}

// Inputs whose serializations are checked against Node's URL class, which follows the standard.
const char* const kInputs[] = {
    // Callback URLs as the web application and a loopback server send them.
    "velomar-mirvo://auth/callback?state=abc&token=vm_123",
    "velomar-mirvo://auth/callback?state=a b&token=x#frag",
    "VELOMAR-MIRVO://Auth/Callback?state=%41",
    "velomar-mirvo:/auth/callback",
    "velomar-mirvo:auth",
    "velomar-mirvo://",
    "velomar-mirvo:///path",
    "velomar-mirvo://host/a/../b/./c/..",
    "velomar-mirvo://host/%2e%2E/x",
    "velomar-mirvo://user:pa:ss@host:99/p",
    "velomar-mirvo://h\xC3\xA9st/caf\xC3\xA9?q=\xC3\xA9#\xC3\xA9",
    "velomar-mirvo://host/a\\b",
    "velomar-mirvo://[::1]:5/x",
    "velomar-mirvo://ho%st/",
    "http://127.0.0.1:53682/callback?state=s&token=t",
    "http://localhost:8080/callback",
    "HTTP://LOCALHOST:80/Path",
    "http://localhost:/x",
    "http://127.1:9/",
    "http://0x7f.0.0.1/",
    "http://2130706433/",
    "http://0177.0.0.1./",
    "http:\\\\localhost\\a\\b",
    "http:localhost:1/x",
    "http://[0:0:0:0:0:0:0:1]:3000/",
    "http://[1:0:0:2::3:0]/",
    "http://[::ffff:127.0.0.1]/",
    "http://user:p@ss@example.com/",
    "http://ex%41mple.com/",
    "https://example.com:443/a?b='c'#d`e",
    "http://example.com/a b/\"c\"/{d}/^e^/`f`",
    "  http://example.com/\t\n?x \r ",
    "ws://example.com:80/",
    "file:///tmp/a%20b",
    "file://localhost/etc/passwd",
    "file:///C|/x/../y",
    "file:c:/x",
    "mailto:someone@example.com?subject=hi there",
    "tel:+1-555",
    "velomar-mirvo:a b ?x",
    "velomar-mirvo:a b",
    "velomar-mirvo://h/%zz%41/",
    "http://h/%2e./%2E%2e/x/..",
    "javascript:alert(1)",
    "blob:https://example.com/uuid",
    "a:/.//p",
    // Not URLs.
    "",
    "not a url",
    "/relative/path",
    "1http://x/",
    "http://",
    "http://exa mple.com/",
    "http://[::1/",
    "http://[:::1]/",
    "http://1.2.3.256/",
    "http://1.2.3.4.5/",
    "http://0x100000000/",
    "http://localhost:65536/",
    "http://localhost:12a/",
    "http://user@/x",
    "velomar-mirvo://:80/",
    "velomar-mirvo://a b/",
    "velomar-mirvo://host:x/",
    "http://a%00b/",
    "http://ex%25ample/",
};

// Appends exactly the bytes fread returned, so the last, partial buffer is not overcounted.
std::string read_all(FILE* pipe) {
    std::string out;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    return out;
}

TEST(UrlSerialization, MatchesNodesUrlOnTheTable) {
    nlohmann::json inputs = nlohmann::json::array();
    for (const char* input : kInputs) {
        inputs.push_back(input);
    }
    // The process id in the name keeps concurrent runs from sharing one file.
    auto path = std::filesystem::temp_directory_path() /
                ("url-cases-" + std::to_string(getpid()) + ".json");
    std::ofstream(path) << inputs.dump();
    // The script reads the file named by argv[1], maps each input to its href, or to null when the
    // URL constructor throws, and prints the array as JSON.
    const std::string command =
        "node -e 'const fs=require(\"fs\");"
        "const inputs=JSON.parse(fs.readFileSync(process.argv[1],\"utf8\"));"
        "console.log(JSON.stringify(inputs.map(t=>{try{return new URL(t).href}catch{return "
        "null}})))' '" +
        path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output = read_all(pipe);
    // A non-zero status, such as when node is missing, fails the test before any comparison.
    int status = pclose(pipe);
    std::filesystem::remove(path);
    ASSERT_EQ(status, 0) << "node is needed for this check";
    auto expected = nlohmann::json::parse(output);
    // The answers must line up one to one with the inputs.
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto ours = serialize_url(inputs[i].get<std::string>());
        // Where Node refuses an input, parse_url must refuse it too.
        if (expected[i].is_null()) {
            EXPECT_FALSE(ours.has_value()) << inputs[i] << " -> " << ours.value_or("");
        } else {
            EXPECT_EQ(ours.value_or("<invalid>"), expected[i].get<std::string>()) << inputs[i];
        }
    }
}

TEST(UrlSerialization, CallbackUrlsKeepTheirPrefix) {
    EXPECT_EQ(serialize_url("velomar-mirvo://auth/callback?state=s&token=vm_t"),
              "velomar-mirvo://auth/callback?state=s&token=vm_t");
    // The host is lowercased and the empty path becomes "/".
    EXPECT_EQ(serialize_url("http://LOCALHOST:8080"), "http://localhost:8080/");
    // The default port 80 is dropped.
    EXPECT_EQ(serialize_url("http://127.0.0.1:80/cb"), "http://127.0.0.1/cb");
}

// The scope decides on the URL as the serializer reads it: the parts it matches are the parts of
// the one parse.
TEST(UrlSerialization, TheScopeMatchesTheSerializedParts) {
    // A hexadecimal part, a single decimal number, a shortened dotted form and backslashes in a
    // special URL must all parse to the same dotted host and path.
    for (const char* text : {"http://0x7f.0.0.1:8080/x", "http://2130706433:8080/x",
                             "HTTP://127.1:8080/x", "http:\\\\127.0.0.1:8080\\x"}) {
        auto url = parse_url(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->href(), "http://127.0.0.1:8080/x") << text;
        EXPECT_TRUE(url_in_scope(*url, {"http://127.0.0.1:*/*"}, {})) << text;
        // The numeric address never matches a localhost pattern.
        EXPECT_FALSE(url_in_scope(*url, {"http://localhost:*/*"}, {})) << text;
    }
}

} // namespace
} // namespace velomar::host
