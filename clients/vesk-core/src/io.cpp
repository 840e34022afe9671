/*
 * Fetches bytes from a descriptor or from memory through one read call that may return fewer than
 * asked, and loops over such calls where a full buffer is needed.
 */
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::io {

FdReader::~FdReader() {
    // A moved-from reader has `owned_` cleared, so the descriptor is closed only once.
    if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<FdReader> FdReader::open(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno, path);
    return FdReader(fd, true);
}

Result<std::size_t> FdReader::read(std::span<char> buf) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return fail_errno(errno, "read");
    return static_cast<std::size_t>(n);
}

Result<std::size_t> SliceReader::read(std::span<char> buf) {
    // `pos_` never passes the size, so the subtraction cannot wrap; at the end `n` is 0.
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

Status read_exact(Reader& reader, std::span<char> buf) {
    std::size_t done = 0;
    // For 10 bytes, reads of 4 and 6 finish it; an empty `buf` succeeds without reading.
    while (done < buf.size()) {
        auto n = reader.read(buf.subspan(done));
        if (!n) {
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        done += *n;
    }
    return {};
}

}  // namespace vesk::io
