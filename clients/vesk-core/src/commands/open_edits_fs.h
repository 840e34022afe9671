// File-system helpers shared by the parts of the held-edits store (not for other modules).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/platform.h"

namespace vesk::open_edits::detail {

// An owned descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The number moves and the source is left at -1, so the source's destructor closes nothing.
    // Declaring the moves also removes the implicit copies, which would otherwise lead to one
    // descriptor being closed twice.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it; from here on the caller has to close it.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        // -1 stands for "holds nothing", so a second reset, or one on a moved-from object, does
        // nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// System calls take the path through c_str(), which ends at the first NUL: a name made of "a",
// NUL, "b" would reach the kernel as "a" and act on another file.
inline Status no_nul(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    return {};
}

// Adds O_CLOEXEC so the descriptor does not leak into programs started later, and retries when a
// signal interrupts the call. `mode` matters only when `flags` can create a file.
inline Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    VESK_TRY(no_nul(path));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno, path.native());
    return Fd(fd);
}

inline Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, path.native());
        }
        // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next turn offers
        // the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Whole components, compared as the engine compares paths.
inline std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& c : path.lexically_normal()) {
        const std::string& s = c.native();
        // A trailing slash yields an empty last component; skipping it makes "a/b/" equal to
        // "a/b".
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The rest of `path` below `base` joined by "/", or none when `base` is no prefix of it.
inline std::optional<std::string> below(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto b = components(base);
    auto p = components(path);
    if (b.size() > p.size()) return std::nullopt;
    // Comparing component by component keeps "/a/bc" from counting as below "/a/b". For base
    // "/a/b", "/a/b/c/d" gives "c/d" and "/a/b" itself gives an empty string, which is not the
    // same as none.
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] != p[i]) return std::nullopt;
    std::string rest;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (i > b.size()) rest += '/';
        rest += p[i];
    }
    return rest;
}

inline bool inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    return below(base, path).has_value();
}

// Whether something exists at `path` (links not followed); failures other than "not found" are
// returned.
inline Result<bool> entry_exists(const std::filesystem::path& path) {
    auto meta = platform::lstat(path);
    if (meta) return true;
    if (meta.error().kind() == ErrorKind::NotFound) return false;
    return fail(std::move(meta).error());
}

inline Status unlink_if_present(const std::filesystem::path& path) {
    auto gone = platform::unlink(path);
    // A path that is already gone counts as success, so a cleanup that was interrupted can be
    // repeated.
    if (!gone && gone.error().kind() != ErrorKind::NotFound) return gone;
    return {};
}

// The entries of a directory by name, read before anything in it changes.
struct Listed {
    std::string name;
    bool is_dir = false;
};

inline Result<std::vector<Listed>> list_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail_errno(ec.value(), dir.native());
    std::vector<Listed> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return fail_errno(ec.value(), dir.native());
        std::error_code type_ec;
        // The type is that of the entry itself: a symbolic link to a directory is listed with
        // is_dir false.
        auto status = it->symlink_status(type_ec);
        if (type_ec) return fail_errno(type_ec.value(), it->path().native());
        out.push_back({it->path().filename().native(), status.type() == std::filesystem::file_type::directory});
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs. Without this check a partial listing would pass as complete.
    if (ec) return fail_errno(ec.value(), dir.native());
    return out;
}

}  // namespace vesk::open_edits::detail
