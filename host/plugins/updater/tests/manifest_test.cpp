/*
 * Tests the updater's version and manifest rules: how semantic versions parse and order, how
 * `read_manifest` turns manifest JSON into an offer, and which update addresses `check_update_url`
 * accepts. `read_manifest` takes the manifest text, the running version and a development-build
 * flag. It returns either an error text, an empty optional when the manifest's version is not
 * newer, or an offer holding the linux-x86_64 archive's fields. The refusal tests compare error
 * texts exactly, so any change to a message must also change the table here.
 */
#include "manifest.hpp"
#include "semver.hpp"

#include <gtest/gtest.h>

namespace velomar::host::updater {
namespace {

// One ordered pair of versions, where `lower` must strictly precede `higher`.
struct PrecedenceCase {
    const char* lower;
    const char* higher;
};

class SemverPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(SemverPrecedence, OrdersTheTwoVersions) {
    const auto a = parse_semver(GetParam().lower);
    const auto b = parse_semver(GetParam().higher);
    ASSERT_TRUE(a && b);
    // Both directions are checked, so a comparator that returns the same sign either way, or zero,
    // fails.
    EXPECT_TRUE(compare_precedence(a.value(), b.value()) < 0);
    EXPECT_TRUE(compare_precedence(b.value(), a.value()) > 0);
}

// Fields compare as numbers, so 1.9.0 comes before 1.10.0. A pre-release comes before its release.
// A longer pre-release list wins when its shared part is equal. A numeric identifier comes before
// an alphanumeric one. Numeric identifiers compare by value, so beta.2 comes before beta.11.
INSTANTIATE_TEST_SUITE_P(Table, SemverPrecedence,
                         ::testing::Values(PrecedenceCase{"1.14.5", "1.14.6"},
                                           PrecedenceCase{"1.14.5", "1.15.0"},
                                           PrecedenceCase{"1.9.0", "1.10.0"},
                                           PrecedenceCase{"1.14.5", "2.0.0"},
                                           PrecedenceCase{"2.0.0-rc.1", "2.0.0"},
                                           PrecedenceCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                           PrecedenceCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                           PrecedenceCase{"1.0.0-beta.2", "1.0.0-beta.11"},
                                           PrecedenceCase{"1.0.0-beta.11", "1.0.0-rc.1"}));

TEST(Semver, BuildMetadataHasNoPartInPrecedence) {
    const auto a = parse_semver("1.2.3+build.7");
    const auto b = parse_semver("1.2.3");
    ASSERT_TRUE(a && b);
    // Build metadata after '+' is ignored, so the two versions compare equal even though their
    // texts differ.
    EXPECT_TRUE(compare_precedence(a.value(), b.value()) == 0);
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
    // Each text breaks one rule: a missing or extra field, a prefix or leading space, a leading
    // zero, a non-numeric field, an empty pre-release or build part, an empty identifier, or a
    // character outside the allowed set.
    for (const char* text : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", "1.2.3-",
                             "1.2.3-01", "1.2.3-a..b", "1.2.3+", " 1.2.3", "1.2.3-a_b"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
}

// Builds a manifest with a single linux-x86_64 platform. The version and URL are spliced in
// without JSON escaping, so they must not contain quotes.
std::string manifest(const std::string& version, const std::string& url) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"c2ln"}}})";
}

TEST(Manifest, OffersANewerVersionWithItsArchive) {
    const auto offer =
        read_manifest(manifest("1.15.0", "https://updates.example/v.tar.gz"), "1.14.5", false);
    // The result wraps an optional, so the outer success and the inner presence are asserted
    // separately.
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ(offer.value()->version, "1.15.0");
    EXPECT_EQ(offer.value()->notes, "Fixes");
    EXPECT_EQ(offer.value()->pub_date, "2026-01-02T03:04:05Z");
    EXPECT_EQ(offer.value()->url, "https://updates.example/v.tar.gz");
    EXPECT_EQ(offer.value()->signature, "c2ln");
}

TEST(Manifest, AnOlderOrEqualVersionIsNoUpdate) {
    // An equal version, an older one, a pre-release of the current version and an equal version
    // with build metadata all rank at or below the current one, so none of them is an offer.
    for (const char* version : {"1.14.5", "1.14.4", "1.14.5-rc.1", "0.99.0", "1.14.5+rebuild"}) {
        const auto offer = read_manifest(manifest(version, "https://u.example/a"), "1.14.5", false);
        ASSERT_TRUE(offer) << version << ": " << offer.error();
        EXPECT_FALSE(offer->has_value()) << version;
    }
}

struct BadManifest {
    std::string text;
    std::string error;
};

class ManifestRefusal : public ::testing::TestWithParam<BadManifest> {};

TEST_P(ManifestRefusal, FailsWithAClearText) {
    const auto offer = read_manifest(GetParam().text, "1.14.5", false);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), GetParam().error);
}

// HTML and a JSON array give the same not-valid-JSON text. A version that is not semantic is
// quoted back in the message. Both http and ftp get the https message, which is tested ahead of a
// URL that cannot be parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRefusal,
    ::testing::Values(
        BadManifest{"<html>not found</html>", "The update manifest is not valid JSON."},
        BadManifest{"[1,2]", "The update manifest is not valid JSON."},
        BadManifest{R"({"notes":"x"})", "The update manifest has no \"version\"."},
        BadManifest{manifest("1.15", "https://u.example/a"),
                    "The update manifest's version is not a semantic version: \"1.15\"."},
        BadManifest{R"({"version":"2.0.0","platforms":{"darwin-aarch64":{}}})",
                    "The update manifest offers nothing for linux-x86_64."},
        BadManifest{manifest("2.0.0", "http://updates.example/a.tar.gz"),
                    "The update address must use https."},
        BadManifest{manifest("2.0.0", "ftp://127.0.0.1/a.tar.gz"),
                    "The update address must use https."},
        BadManifest{manifest("2.0.0", "not a url"), "The update address is not a valid URL."}));

// Plain http to loopback is for development builds only; a release build takes https alone.
TEST(UpdateUrl, PlainHttpOnlyForLoopbackHostsInDevelopmentBuilds) {
    // These are loopback hosts by name, in IPv4 form across 127.x.y.z, and in bracketed IPv6 form,
    // some with ports. They pass only when the development flag is true.
    for (const char* url : {"http://localhost:8080/a", "http://127.0.0.1:9/a", "http://127.1.2.3/a",
                            "http://[::1]:80/a"}) {
        EXPECT_TRUE(check_update_url(url, true)) << url;
        EXPECT_EQ(check_update_url(url, false).error(), "The update address must use https.")
            << url;
    }
    EXPECT_TRUE(check_update_url("https://updates.example/latest.json", false));
    // These fail even in a development build: non-loopback hosts, names that merely start with a
    // loopback spelling, a private address, a non-http scheme, and malformed dotted forms.
    for (const char* url :
         {"http://updates.example/a", "http://localhost.example/a", "http://127.0.0.1.example/a",
          "http://10.0.0.1/a", "file:///etc/passwd",
          // Look like loopback, but curl would take them as names and look them up.
          "http://127.0.0.1.2.3/a", "http://127.999.1.1/a", "http://127.0.0.08/a",
          "http://127.0.0.1./a"}) {
        EXPECT_FALSE(check_update_url(url, true)) << url;
    }
    // Shows that `read_manifest` passes its development flag on to the URL check.
    const std::string loopback = manifest("2.0.0", "http://127.0.0.1:9/a.tar.gz");
    EXPECT_TRUE(read_manifest(loopback, "1.14.5", true));
    EXPECT_EQ(read_manifest(loopback, "1.14.5", false).error(),
              "The update address must use https.");
}

} // namespace
} // namespace velomar::host::updater
