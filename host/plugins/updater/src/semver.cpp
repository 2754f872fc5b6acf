/*
 * Parses semantic version text into numbers and pre-release identifiers, and orders two parsed
 * versions by precedence. parse_semver strips the build suffix after the first '+', then the
 * pre-release after the first '-', and reads what is left as three numbers. compare_precedence
 * uses only the parsed fields.
 */
#include "semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velomar::host::updater {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Leading zeros are refused, and from_chars fails on values past 64 bits, such as
// "18446744073709551616".
bool read_number(std::string_view text, std::uint64_t& out) {
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Always returns at least one part: "a..b" gives "a", "" and "b", and an empty text gives one
// empty part, which the identifier checks then refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

} // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const auto bad = [&] {
        return fail("not a semantic version: \"" + std::string(text) + "\"");
    };
    std::string_view rest = text;
    if (const auto plus = rest.find('+'); plus != rest.npos) {
        for (const auto part : split(rest.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) {
                return bad();
            }
        }
        rest = rest.substr(0, plus);
    }
    SemVer version;
    // The first '-' ends the core, so later hyphens belong to identifiers: "1.0.0-rc-1" has the
    // single identifier "rc-1". Numeric pre-release identifiers may not have leading zeros, but
    // build ones may.
    if (const auto dash = rest.find('-'); dash != rest.npos) {
        for (const auto part : split(rest.substr(dash + 1), '.')) {
            if (!identifier_chars(part) ||
                (all_digits(part) && part.size() > 1 && part[0] == '0')) {
                return bad();
            }
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3 || !read_number(core[0], version.major) ||
        !read_number(core[1], version.minor) || !read_number(core[2], version.patch)) {
        return bad();
    }
    return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // When either side has no pre-release, true ranks above false, so the release wins; two empty
    // lists are equal.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_number = all_digits(x), y_number = all_digits(y);
        // For "9" against "10" the lengths 1 and 2 decide, so 9 ranks below; equal lengths fall
        // through to the text compare.
        if (x_number && y_number) {
            // Equal-length digit strings without leading zeros order as numbers.
            if (auto order = x.size() <=> y.size(); order != 0) {
                return order;
            }
        } else if (x_number != y_number) {
            return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto order = x.compare(y) <=> 0; order != 0) {
            return order;
        }
    }
    // When all shared identifiers are equal, the longer list ranks above, so alpha.1 ranks above
    // alpha.
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace velomar::host::updater
