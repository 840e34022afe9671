// A fresh temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::testing {

class TempDir {
public:
    TempDir();
    // A fresh directory below `base` instead of the system's temporary directory.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    // Writes `bytes` to `rel` (parents created) and returns the full path.
    std::filesystem::path write(const std::string& rel, const std::string& bytes) const;
    // Reads a whole file; an unreadable file gives an empty string.
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace vesk::testing
