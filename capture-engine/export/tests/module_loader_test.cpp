/*
 * Checks loadModule on a folder without the module, on a file of junk bytes under the module's
 * name, and on the test program's own folder, where the built module must load.
 */
#include "audio_fixtures.hpp"
#include "module_loader.hpp"

#include <gtest/gtest.h>

namespace mirvo::audio {
namespace {

using mirvo::testing::TempFolder;
using mirvo::testing::writeBytes;

std::filesystem::path ownFolder() {
    // On Linux /proc/self/exe links to the running test binary.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

TEST(ExportModule, AMissingOrBrokenModuleIsAClearErrorNotACrash) {
    TempFolder missing;
    const LoadedModule none = loadModule(missing.path());
    EXPECT_EQ(none.functions, nullptr);
    EXPECT_NE(none.error.find("Could not load the audio export module"), std::string::npos)
        << none.error;
    EXPECT_NE(none.error.find(kModuleFileName), std::string::npos) << none.error;

    TempFolder broken;
    writeBytes(broken / kModuleFileName, std::string(4096, 'z'));
    const LoadedModule notElf = loadModule(broken.path());
    EXPECT_EQ(notElf.functions, nullptr);
    EXPECT_NE(notElf.error.find("Could not load the audio export module"), std::string::npos)
        << notElf.error;
}

TEST(ExportModule, TheModuleBesideTheProgramLoads) {
    const LoadedModule module = loadModule(ownFolder());
    ASSERT_NE(module.functions, nullptr) << module.error;
    // The loaded table's interface field must match kModuleInterface.
    EXPECT_EQ(module.functions->interface, kModuleInterface);
}

} // namespace
} // namespace mirvo::audio
