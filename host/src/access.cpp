/*
 * Checks one page call against an access list, with window labels matched against patterns whose
 * only wildcard is "*". The deny set is checked first, then the allow map, then whether the caller
 * is local, then the caller's window label. On success the result points into `list.allowed`, so
 * it stays valid only while that map is not changed.
 */
#include "access.hpp"

#include <algorithm>
#include <string>

namespace velomar::host {

// A greedy match with one step of backtracking. `star` remembers the last "*" and `mark` the label
// position it began to cover; on a mismatch the star takes one more character and matching
// resumes. For example, "a*c" against "abc": 'a' matches, then "*" sets star=1 and mark=1, then
// 'c' fails against 'b', so p=2 and t=2, and 'c' matches.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == label[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars may match nothing, so "main*" matches "main".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

Result<const AccessEntry*> check_access(const AccessList& list, std::string_view key,
                                        const CallSource& source) {
    const std::string name(key);
    // Deny is tested before allow, so a key named in both sets is refused.
    if (list.denied.find(key) != list.denied.end()) {
        return fail(name + " denied by the access list");
    }
    auto it = list.allowed.find(key);
    if (it == list.allowed.end()) {
        return fail(name + " not allowed by the access list");
    }
    const AccessEntry& entry = it->second;
    // A remote origin is refused even for an allowed key, before its windows are looked at.
    if (!source.local) {
        return fail(name + " not allowed from a remote origin");
    }
    // An entry with no window patterns allows no window.
    bool window_ok =
        std::any_of(entry.windows.begin(), entry.windows.end(), [&](const std::string& pattern) {
            return window_pattern_matches(pattern, source.window_label);
        });
    if (!window_ok) {
        return fail(name + " not allowed on window \"" + std::string(source.window_label) + "\"");
    }
    return &entry;
}

} // namespace velomar::host
