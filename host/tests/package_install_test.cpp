/*
 * Checks that installed_by_package is true only when a regular file named kPackageMarkerName sits
 * in the launcher's own folder. Both a folder of that name and a file one level up are ignored.
 */
#include "velomar/host/package_install.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace velomar::host {
namespace {

namespace fs = std::filesystem;

TEST(PackageInstall, OnlyAMarkerFileBesideTheLauncherMeansThePackage) {
    char pattern[] = "/tmp/velomar-package-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path bundle = fs::path(pattern) / "Velomar.app";
    fs::create_directories(bundle);
    const fs::path launcher = bundle / "velomar";
    EXPECT_FALSE(installed_by_package(launcher)) << "no marker: a self-updating bundle";

    // A directory under the marker's name must not count.
    fs::create_directory(bundle / kPackageMarkerName);
    EXPECT_FALSE(installed_by_package(launcher)) << "a folder of that name is no marker";
    fs::remove(bundle / kPackageMarkerName);

    // The marker in the parent of the bundle must not count either.
    std::ofstream(fs::path(pattern) / kPackageMarkerName) << "beside the bundle\n";
    EXPECT_FALSE(installed_by_package(launcher)) << "the marker belongs in the launcher's folder";

    std::ofstream(bundle / kPackageMarkerName) << "installed by the package\n";
    EXPECT_TRUE(installed_by_package(launcher));
    fs::remove_all(pattern);
}

} // namespace
} // namespace velomar::host
