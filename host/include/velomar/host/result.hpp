// Value-or-error result of the host's public interface. The error is a plain text: it is what the
// page receives when a command fails.
#pragma once

#include "velomar/result.hpp"

#include <string>

namespace velomar::host {

struct Error {
    std::string text;
};

// What error() of a host result reads: the text.
inline const std::string& error_of(const Error& error) {
    return error.text;
}

template <class T> using Result = BasicResult<T, Error>;

inline Error fail(std::string text) {
    return Error{std::move(text)};
}

} // namespace velomar::host
