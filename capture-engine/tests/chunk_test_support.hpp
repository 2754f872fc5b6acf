// What the chunk tests share: the audio fixtures, the chunk names a folder lists, the exports'
// scratch files and the engine's error record.
#pragma once

#include "audio_fixtures.hpp"
#include "capture_error.hpp"
#include "chunks.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mirvo::MirvoChunks {

using mirvo::testing::expectChunk;
using mirvo::testing::SampleKind;
using mirvo::testing::TempFolder;
using mirvo::testing::writeBytes;
using mirvo::testing::writeToneWav;
namespace fs = std::filesystem;

inline std::vector<std::string> chunkNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : listChunks(folder)) {
        names.push_back(entry.filename);
    }
    return names;
}

// Files that exports write before they are accepted.
inline int scratchFiles(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().string().ends_with(".part") ? 1 : 0;
    }
    return count;
}

inline void expectCode(const CaptureError& error, CaptureErrorCode code, const std::string& text) {
    EXPECT_EQ(error.domain, kCaptureDomain);
    EXPECT_EQ(error.code, static_cast<int>(code));
    EXPECT_EQ(error.text, text);
}

} // namespace mirvo::MirvoChunks
