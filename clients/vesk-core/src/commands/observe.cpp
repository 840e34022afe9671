// Local file observation: which version of a local file the round looked at, and the checks that
// fail as soon as the file is no longer that version.
#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands.h"
#include "commands/git_refs.h"
#include "drift.h"

namespace vesk::commands {

namespace fs = std::filesystem;

// ---- versions ----

Result<LocalFileVersion> LocalFileVersion::from_metadata(const platform::FileMeta& meta) {
    if (!meta.is_file()) return fail(ErrorKind::Other, std::string(NOT_A_REGULAR_FILE));
    if (meta.ino == 0) return fail(ErrorKind::Unsupported, std::string(FILE_IDENTITY_UNSUPPORTED));
    LocalFileVersion v;
    v.device = meta.dev;
    v.inode = meta.ino;
    v.changed_s = meta.ctime.sec;
    v.changed_ns = meta.ctime.nsec;
    v.modified_ns = static_cast<std::uint64_t>(mtime_ns(meta));
    v.size = meta.size;
    return v;
}

Result<LocalFileVersion> LocalFileVersion::from_file(int fd) {
    VESK_ASSIGN(platform::FileMeta meta, platform::fstat(fd));
    return from_metadata(meta);
}

Result<LocalFileVersion> LocalFileVersion::from_path(const fs::path& path) {
    VESK_ASSIGN(platform::FileMeta meta, platform::lstat(path));
    return from_metadata(meta);
}

// ---- the changed-file error ----

std::string LocalFileChanged::display() const {
    return fmt::format("同步期间本地条目已变化，已保留本地操作，请重试：{}", message);
}

Error local_file_changed(std::string_view message) {
    LocalFileChanged payload;
    payload.message = std::string(message);
    std::string text = payload.display();
    return Error::with_payload(ErrorKind::Other, std::move(text), std::move(payload));
}

bool is_local_file_changed(const Error& error) { return error.is<LocalFileChanged>(); }

// ---- checks ----

Status check_file_version(const fs::path& path, std::string_view message, const LocalFileVersion& expected) {
    auto now = LocalFileVersion::from_path(path);
    if (now) {
        if (*now == expected) return {};
        return fail(local_file_changed(message));
    }
    if (now.error().kind() == ErrorKind::NotFound) return fail(local_file_changed(message));
    return fail(std::move(now).error());
}

Result<io::FdReader> open_local_file(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    // Non-blocking, so that a pipe or device that another app put at the path never holds the
    // round; the caller refuses anything but a regular file from the open handle. Reading a file
    // leaves its access time alone where the system allows (the user's own files): a first read of
    // a new file would otherwise write its inode back.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#ifdef O_NOATIME
    constexpr int NO_ATIME = O_NOATIME;
#else
    constexpr int NO_ATIME = 0;
#endif
    auto open_with = [&](int with) {
        int fd;
        do {
            fd = ::open(path.c_str(), with);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    int fd = open_with(flags | NO_ATIME);
    // Files of another owner, and systems that refuse the flag, are opened the plain way.
    if (NO_ATIME != 0 && fd < 0 && (errno == EPERM || errno == EINVAL)) fd = open_with(flags);
    if (fd < 0) return fail_errno(errno, path.native());
    return io::FdReader(fd, true);
}

BodyDigester standard_digester() {
    return [](io::Reader& body) { return drift::digest_stream(body); };
}

BodyDigester reference_digester(std::uint64_t expected_size, bool& is_reference) {
    return [expected_size, &is_reference](io::Reader& body) -> Result<std::string> {
        is_reference = false;
        // At most one byte more than expected: enough to tell that the file grew.
        const std::uint64_t limit = expected_size == UINT64_MAX ? expected_size : expected_size + 1;
        std::string bytes;
        char buf[8192];
        while (bytes.size() < limit) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - bytes.size()));
            auto n = body.read(std::span<char>(buf, want));
            if (!n) {
                if (n.error().kind() == ErrorKind::Interrupted) continue;
                return fail(std::move(n).error());
            }
            if (*n == 0) break;
            bytes.append(buf, *n);
        }
        if (bytes.size() == expected_size) is_reference = git_refs::is_reference(bytes);
        return drift::digest(bytes);
    };
}

Result<ObservedFile> observe_file(const fs::path& path, std::string_view message, std::uint64_t expected_mtime_ns,
                                  std::uint64_t expected_size, const BodyDigester& digester) {
    VESK_ASSIGN(io::FdReader file, open_local_file(path));
    VESK_ASSIGN(LocalFileVersion before, LocalFileVersion::from_file(file.fd()));
    if (before.modified_ns != expected_mtime_ns || before.size != expected_size)
        return fail(local_file_changed(message));
    VESK_ASSIGN(std::string whole, digester(file));
    VESK_ASSIGN(platform::FileMeta meta, platform::fstat(file.fd()));
    auto after = LocalFileVersion::from_metadata(meta);
    if (!after) return fail(std::move(after).error());
    if (after->modified_ns != expected_mtime_ns || after->size != expected_size || after->device != before.device ||
        after->inode != before.inode || after->changed_s != before.changed_s || after->changed_ns != before.changed_ns)
        return fail(local_file_changed(message));
    VESK_TRY(check_file_version(path, message, before));
    return ObservedFile{std::move(whole), before};
}

Result<io::FdReader> open_local_body(const SyncRoot& root, std::string_view relative, std::uint64_t expected_size) {
    VESK_ASSIGN(fs::path disk, root.join(relative));
    VESK_ASSIGN(LocalFileVersion named, LocalFileVersion::from_path(disk));
    VESK_ASSIGN(io::FdReader file, open_local_file(disk));
    if (named.size != expected_size) return fail(local_file_changed(relative));
    auto opened = LocalFileVersion::from_file(file.fd());
    // A link or another file swapped in between the look at the name and the open is not the file
    // the name showed.
    if (!opened || *opened != named) return fail(local_file_changed(relative));
    return file;
}

// ---- stamps ----

Result<std::optional<ObservedStamp>> observed_file_stamp(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (!meta) {
        if (meta.error().kind() == ErrorKind::NotFound) return std::optional<ObservedStamp>{};
        return fail(std::move(meta).error());
    }
    if (!meta->is_file()) return fail(ErrorKind::InvalidData, std::string(NOT_A_REGULAR_FILE));
    return std::optional<ObservedStamp>(ObservedStamp{static_cast<std::uint64_t>(mtime_ns(*meta)), meta->size});
}

Status check_observed_file(const fs::path& path, std::string_view message, const std::optional<ObservedStamp>& expected) {
    VESK_ASSIGN(std::optional<ObservedStamp> now, observed_file_stamp(path));
    if (now ? (expected && *expected == *now) : !expected) return {};
    return fail(local_file_changed(message));
}

Result<bool> path_is_missing(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (meta) return false;
    if (meta.error().kind() == ErrorKind::NotFound) return true;
    return fail(std::move(meta).error());
}

}  // namespace vesk::commands
