/*
 * Turns FFmpeg's log off at most once per process, whichever thread calls first.
 */
#include "library_log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace mirvo::audio {

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

} // namespace mirvo::audio
