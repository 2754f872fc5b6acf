// The application's backend: the FFmpeg-backed module beside the running executable, loaded by
// the first export or MPEG-4 read rather than at start.
#include "backend.hpp"
#include "module_loader.hpp"

#include <dlfcn.h>
#include <mutex>
#include <system_error>

namespace mirvo::audio {
namespace {

// The module from the running executable's own folder, never from a path given from outside.
// A failed load is tried again by the next call (the module may have been missing only for a
// while); a successful one is kept.
LoadedModule bundledModule() {
    static std::mutex mutex;
    static const ModuleFunctions* loaded = nullptr;
    const std::lock_guard lock(mutex);
    if (loaded != nullptr) {
        return LoadedModule{loaded, {}};
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return LoadedModule{nullptr, "Could not find the running program: " + ec.message() + "."};
    }
    LoadedModule module = loadModule(self.parent_path());
    loaded = module.functions;
    return module;
}

} // namespace

LoadedModule loadModule(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / kModuleFileName;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        return LoadedModule{nullptr, std::string("Could not load the audio export module: ") +
                                         (text != nullptr ? text : file.string()) + "."};
    }
    const auto entry = reinterpret_cast<MirvoAudioExportEntry>(dlsym(handle, kModuleEntryName));
    const ModuleFunctions* functions = entry != nullptr ? entry() : nullptr;
    if (functions == nullptr || functions->interface != kModuleInterface ||
        functions->requestSize != sizeof(ExportRequest) ||
        functions->resultSize != sizeof(ExportResult) || functions->exportM4A == nullptr ||
        functions->mpeg4Duration == nullptr) {
        dlclose(handle);
        return LoadedModule{nullptr, "The audio export module " + file.string() +
                                         " belongs to another build."};
    }
    return LoadedModule{functions, {}};
}

ExportResult exportM4A(const ExportRequest& request) {
    const LoadedModule module = bundledModule();
    if (module.functions == nullptr) {
        return ExportResult{ExportStatus::notStarted, 0, module.error};
    }
    return module.functions->exportM4A(request);
}

std::optional<double> mpeg4Duration(const std::filesystem::path& path) {
    const LoadedModule module = bundledModule();
    if (module.functions == nullptr) {
        return std::nullopt;
    }
    return module.functions->mpeg4Duration(path);
}

} // namespace mirvo::audio
