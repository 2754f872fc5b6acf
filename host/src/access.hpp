// The access check of one page call against the resolved access list. Deny wins; a key that the
// list does not name is refused; nothing is allowed by default.
#pragma once

#include "velomar/host/context.hpp"
#include "velomar/host/result.hpp"

#include <string_view>

namespace velomar::host {

// Where a call comes from: the calling window's label and whether the page that sent it is the
// embedded one.
struct CallSource {
    std::string_view window_label;
    bool local = false;
};

// The entry that allows the call, or the refusal text for the page.
Result<const AccessEntry*> check_access(const AccessList& list, std::string_view key,
                                        const CallSource& source);

// A window pattern matches a label whole; "*" stands for any run of characters.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

} // namespace velomar::host
