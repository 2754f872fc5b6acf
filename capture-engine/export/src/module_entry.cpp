// The one symbol the loadable module shows: its table of FFmpeg-backed functions.
#include "backend.hpp"

extern "C" __attribute__((visibility("default"))) const mirvo::audio::ModuleFunctions*
mirvo_audio_export_functions() {
    static const mirvo::audio::ModuleFunctions functions{
        .exportM4A = &mirvo::audio::encodeM4A,
        .mpeg4Duration = &mirvo::audio::readMpeg4Duration,
    };
    return &functions;
}

// The loader looks the entry up by name; keep the two in step.
static_assert(std::is_same_v<decltype(&mirvo_audio_export_functions), MirvoAudioExportEntry>);
