// The part of the exporter that needs FFmpeg, and how the public functions reach it.
//
// FFmpeg's libraries pull in dozens of shared codec libraries. The converter links them
// (direct_backend.cpp); the application reaches them through a module that it loads on the
// first export or container read (loaded_backend.cpp), so that its start pays nothing for them.
#pragma once

#include "mirvo/audio_export.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>

namespace mirvo::audio {

// The FFmpeg implementations.
ExportResult encodeM4A(const ExportRequest& request);
std::optional<double> readMpeg4Duration(const std::filesystem::path& path);

// The MPEG-4 movie header's duration through the backend this program uses.
std::optional<double> mpeg4Duration(const std::filesystem::path& path);

// What the module hands the loader. The loader and the module come from one build; the
// interface number and the record sizes catch a module from another one.
inline constexpr int kModuleInterface = 1;

struct ModuleFunctions {
    int interface = kModuleInterface;
    std::size_t requestSize = sizeof(ExportRequest);
    std::size_t resultSize = sizeof(ExportResult);
    ExportResult (*exportM4A)(const ExportRequest&) = nullptr;
    std::optional<double> (*mpeg4Duration)(const std::filesystem::path&) = nullptr;
};

inline constexpr const char* kModuleFileName = "libmirvo-audio-export.so";
inline constexpr const char* kModuleEntryName = "mirvo_audio_export_functions";

} // namespace mirvo::audio

extern "C" {
using MirvoAudioExportEntry = const mirvo::audio::ModuleFunctions* (*)();
}
