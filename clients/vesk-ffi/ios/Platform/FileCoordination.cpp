/*
 * Turns a folder's path into a lock file name and holds a kernel lock on that file while the
 * accessor runs. Each write opens the file anew, so two threads of one process exclude each other
 * as well. For the same reason a write nested inside an accessor on the same folder would wait for
 * itself forever.
 */
#include "Platform/FileCoordination.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>

namespace orvane {

namespace fs = std::filesystem;

fs::path FileCoordinator::lockFile(const fs::path& folder) const {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) canonical = folder.lexically_normal();
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256);
    return locks_ / (digest.toHex().toStdString() + ".lock");
}

Done FileCoordinator::coordinateWriting(const fs::path& folder,
                                        const std::function<Done(const fs::path&)>& accessor) const {
    std::error_code ec;
    fs::create_directories(locks_, ec);
    if (ec) return failure(AppError::system(ec.value(), "cannot create the coordination directory"));
    const fs::path lock = lockFile(folder);
    // The file stays after release: deleting it could leave a waiter locking the unlinked file
    // while a newcomer locks a fresh one.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failure(AppError::system(errno, "cannot open the coordination lock"));
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return failure(AppError::system(err, "cannot take the coordination lock"));
    }
    Done result = accessor(folder);
    ::close(fd);  // releases the lock
    return result;
}

}  // namespace orvane
