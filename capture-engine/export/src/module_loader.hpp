// Loads the FFmpeg-backed module from a folder; the application's backend takes it from the
// folder of the running executable, on first use.
#pragma once

#include "backend.hpp"

#include <filesystem>
#include <string>

namespace mirvo::audio {

struct LoadedModule {
    const ModuleFunctions* functions = nullptr; // null when the module could not be loaded
    std::string error;                          // why not, for the caller's failure text
};

// Each successful load stays mapped for the rest of the process: an export may still run on
// another thread while the process exits.
LoadedModule loadModule(const std::filesystem::path& folder);

} // namespace mirvo::audio
