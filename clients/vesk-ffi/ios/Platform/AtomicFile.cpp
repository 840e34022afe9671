/*
 * Replaces a file as a whole by filling a temporary file beside it and renaming that over the
 * target. The data is flushed before the rename, and until the rename succeeds each failure path
 * removes the temporary file.
 */
#include "Platform/AtomicFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

Done writeAtomically(const fs::path& target, std::string_view bytes) {
    // The same directory keeps the rename within one file system; `mkostemp` overwrites the six
    // X's, so `tmpl` then holds the real name.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return failure(AppError::system(errno, "cannot write " + target.filename().string()));
    // Takes the errno value as an argument because `close` and `unlink` may overwrite errno.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return failure(AppError::system(err, "cannot write " + target.filename().string()));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write may be short: if 4096 of 10000 bytes go out, the next pass starts at 4096.
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return failure(AppError::system(err, "cannot write " + target.filename().string()));
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return failure(AppError::system(err, "cannot write " + target.filename().string()));
    }
    // Flushing the directory makes the rename itself durable; its result is ignored because the
    // target is already replaced.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace orvane
