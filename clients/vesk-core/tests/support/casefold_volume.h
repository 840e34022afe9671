// The case-folding test volume (tools/casefold-fs) mounted on a temporary directory for one test.
//
// `CaseFoldVolume::mount` starts the file system over a fresh backing directory and waits
// (bounded) until the mount is in place; the destructor unmounts it (lazily, so that nothing held
// open keeps it) and reaps the process. Mounting needs root, /dev/fuse and the built tool;
// `unavailable` names what is missing so that a test can skip with that reason.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "error.h"
#include "support/temp_dir.h"

namespace vesk::testing {

class CaseFoldVolume {
public:
    // Why no volume can be mounted here, or none when one can.
    static std::optional<std::string> unavailable();
    static Result<std::unique_ptr<CaseFoldVolume>> mount();
    ~CaseFoldVolume();
    CaseFoldVolume(const CaseFoldVolume&) = delete;
    CaseFoldVolume& operator=(const CaseFoldVolume&) = delete;

    // The mounted directory.
    const std::filesystem::path& path() const { return mounted_; }

private:
    CaseFoldVolume() = default;

    TempDir dir_;
    std::filesystem::path mounted_;
    pid_t pid_ = -1;
};

}  // namespace vesk::testing
