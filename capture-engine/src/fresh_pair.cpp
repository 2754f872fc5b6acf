#include "fresh_pair.hpp"

#include <cstdio>

namespace mirvo {
namespace {

// Not an audio file's name, so that no reader of the folder takes one left by a killed process.
constexpr const char* kFreshSuffix = ".next";

std::filesystem::path freshName(const std::filesystem::path& folder, const char* name) {
    return folder / (std::string(name) + kFreshSuffix);
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

Result<FreshPair> openFreshPair(const std::filesystem::path& folder, SampleFormat micFormat) {
    const auto micPath = freshName(folder, "mic.wav");
    const auto systemPath = freshName(folder, "system.wav");
    auto mic = WavWriter::open(micPath, micFormat);
    if (!mic.ok()) {
        removeQuietly(micPath);
        return mic.error();
    }
    auto system = WavWriter::open(systemPath, kSystemAudioFormat);
    if (!system.ok()) {
        mic.value().reset();
        removeQuietly(micPath);
        removeQuietly(systemPath);
        return system.error();
    }
    return FreshPair{std::move(mic.value()), std::move(system.value())};
}

void placeFreshPair(const std::filesystem::path& folder) {
    for (const char* name : {"mic.wav", "system.wav"}) {
        // A rename within the folder needs no room on the disk. The open file keeps being
        // written under whatever name it has.
        (void)std::rename(freshName(folder, name).c_str(), (folder / name).c_str());
    }
}

} // namespace mirvo
