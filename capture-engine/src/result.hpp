// Value-or-error result used at the engine's module boundaries.
#pragma once

#include "velomar/result.hpp"

#include <string>

namespace mirvo {

// Where an error comes from: the engine's own domain, or the system (errno, libraries).
inline constexpr const char* kCaptureDomain = "MirvoCapture";

struct CaptureError {
    std::string domain;
    int code = 0;
    std::string text;
};

// What error() of an engine result reads: the whole record.
inline const CaptureError& error_of(const CaptureError& error) {
    return error;
}

template <class T> using Result = velomar::BasicResult<T, CaptureError>;

struct Unit {};

} // namespace mirvo
