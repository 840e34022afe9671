// File coordination: one writer at a time on a folder, across the app's own processes.
//
// A coordinated write holds an exclusive `flock` on a lock file named by the SHA-256 of the
// folder's canonical path, inside the container's coordination directory, for as long as the
// accessor runs; a second writer waits for it. Other programs on this system do not take part,
// so only the app's own processes (a round, the processing task, a second instance) exclude each
// other; files that other apps hold open are protected by the engine's own held-edit records.
#pragma once

#include <filesystem>
#include <functional>

#include "Platform/AppError.h"

namespace orvane {

class FileCoordinator {
public:
    explicit FileCoordinator(std::filesystem::path lockDirectory) : locks_(std::move(lockDirectory)) {}

    // Takes the folder's write lock (waiting for it), runs `accessor` with the folder's path and
    // releases the lock. The accessor's failure is passed on; when the lock cannot be taken the
    // accessor does not run and the coordination's own error is the result.
    Done coordinateWriting(const std::filesystem::path& folder,
                           const std::function<Done(const std::filesystem::path&)>& accessor) const;

    // The lock file of a folder.
    std::filesystem::path lockFile(const std::filesystem::path& folder) const;

private:
    std::filesystem::path locks_;
};

}  // namespace orvane
