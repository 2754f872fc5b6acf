// Semantic versions (MAJOR.MINOR.PATCH[-pre-release][+build]) and their precedence.
#pragma once

#include "velomar/host/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velomar::host::updater {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers; empty for a release
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers. Build metadata
// is accepted and dropped, since it has no part in precedence.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numeric parts first; a pre-release ranks below its release; pre-release
// identifiers compare one by one (numbers numerically and below text, text in ASCII order), and a
// shorter list that is a prefix of a longer one ranks below it.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace velomar::host::updater
