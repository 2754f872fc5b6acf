/*
 * Builds a POSIX-domain error carrying the errno code and strerror's text.
 */
#include "capture_error.hpp"

#include <cstring>

namespace mirvo {

CaptureError systemError(int errnoValue) {
    return CaptureError{"NSPOSIXErrorDomain", errnoValue, std::strerror(errnoValue)};
}

} // namespace mirvo
