// A fresh folder under the test's temporary folder, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mirvo::plugin::testing {

class TempFolder {
public:
    // Uses TMPDIR when it is set and non-empty, and /tmp otherwise. mkdtemp fills in the XXXXXX in
    // place and creates the uniquely named folder.
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/mirvo-plugin-test-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    // Copying is deleted so that only one object ever removes the folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Creates missing parent folders, so a nested path can be written in one call.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes without writing them (sparse).
inline void write_sized_file(const std::filesystem::path& path, std::uintmax_t size) {
    write_file(path, "");
    // Grows the empty file to the given size without writing the bytes.
    std::filesystem::resize_file(path, size);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode, so zero bytes and line endings are kept as they are.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace mirvo::plugin::testing
