// The product writes no log: FFmpeg's messages are turned off once, before its first use.
#pragma once

namespace mirvo::audio {

void silenceLibraryLog();

} // namespace mirvo::audio
