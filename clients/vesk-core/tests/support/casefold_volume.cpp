/*
 * Runs the external casefold-fs tool as a child process that mounts a FUSE file system, and ties
 * the mount and the child to one object. `mount` first asks `unavailable`, then creates both
 * directories, spawns the tool and polls until the mount shows up. `pid_` marks whether there is a
 * child to end, and the destructor relies on it. The directories live in `dir_`, a member, so they
 * are removed only after the destructor body has unmounted.
 */
#include "support/casefold_volume.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::testing {

namespace {

constexpr long FUSE_MAGIC = 0x65735546;

// Before the mount, statfs describes the file system that holds the plain directory, so the type
// tells whether the mount has replaced it.
bool mounted_at(const std::filesystem::path& path) {
    struct statfs fs{};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_MAGIC;
}

}  // namespace

std::optional<std::string> CaseFoldVolume::unavailable() {
#ifndef VESK_CASEFOLD_FS
    return std::string("the case-folding test volume was not built (libfuse3 missing)");
#else
    if (::geteuid() != 0) return std::string("mounting the case-folding test volume needs root");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("/dev/fuse is not available");
    if (::access(VESK_CASEFOLD_FS, X_OK) != 0) return std::string("the case-folding test volume tool is missing");
    return std::nullopt;
#endif
}

Result<std::unique_ptr<CaseFoldVolume>> CaseFoldVolume::mount() {
    if (auto why = unavailable()) return fail(ErrorKind::Unsupported, *why);
#ifdef VESK_CASEFOLD_FS
    std::unique_ptr<CaseFoldVolume> volume(new CaseFoldVolume());
    std::filesystem::path backing = volume->dir_ / "backing";
    volume->mounted_ = volume->dir_ / "mounted";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(volume->mounted_);
    std::string tool = VESK_CASEFOLD_FS;
    std::vector<char*> argv{tool.data(), const_cast<char*>(backing.c_str()),
                            const_cast<char*>(volume->mounted_.c_str()), nullptr};
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return fail_errno(rc, "casefold-fs");
    // Stored before the wait, so that a timeout return destroys `volume` with the child known and
    // the destructor ends it.
    volume->pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mounted_at(volume->mounted_)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has already reaped the child; clearing the pid keeps the destructor from
            // signalling a number the system may reuse.
            volume->pid_ = -1;
            return fail(ErrorKind::Other, "casefold-fs exited before mounting");
        }
        if (std::chrono::steady_clock::now() > deadline) return fail(ErrorKind::TimedOut, "casefold-fs did not mount");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return volume;
#endif
}

CaseFoldVolume::~CaseFoldVolume() {
    if (pid_ <= 0) return;
    ::umount2(mounted_.c_str(), MNT_DETACH);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vesk::testing
