// The files a rotation opens for the pair that follows the current one. They are made under
// names of their own before the current pair moves aside, so that where no header can be written
// (a full disk) nothing moves: the current pair, whose header is on disk, goes on taking the audio
// (the lost span as silence) until a rotation finds room.
#pragma once

#include "audio_format.hpp"
#include "result.hpp"
#include "wav_writer.hpp"

#include <filesystem>
#include <memory>

namespace mirvo {

struct FreshPair {
    std::unique_ptr<WavWriter> mic;
    std::unique_ptr<WavWriter> system;
};

// Both files or neither: a failure leaves no file behind.
Result<FreshPair> openFreshPair(const std::filesystem::path& folder, SampleFormat micFormat);

// Gives the fresh files the names mic.wav and system.wav, once the current pair has moved aside.
void placeFreshPair(const std::filesystem::path& folder);

} // namespace mirvo
