/*
 * Lands file bodies under their final names and builds the names of conflict copies. A body is
 * written to a uniquely named temporary file, synced, moved onto its target, and then the
 * directory is synced, so a failure before the move leaves the target untouched.
 * AtomicStreamWriter hashes what it writes; commit_checked consumes it and refuses a wrong digest,
 * and a writer dropped earlier removes its temporary file. EddyNamer computes the fixed parts of a
 * conflict name once, and the search functions number its candidates until one is free.
 */
#include "settle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drift.h"
#include "text.h"

namespace vesk::settle {

namespace fs = std::filesystem;

// Shared by all threads of the process: two that read the same nanosecond still get temporary
// names with different last parts.
std::atomic<std::size_t> TEMP_SEQ{0};

// ---- small helpers ----

namespace {

std::string u128_hex(u128 v) {
    // The loop below would give an empty text for zero.
    if (v == 0) return "0";
    std::string out;
    while (v) {
        out.insert(out.begin(), text::LOWER_HEX_DIGITS[static_cast<unsigned>(v & 0xF)]);
        v >>= 4;
    }
    return out;
}

std::string u128_dec(u128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        // Digits come out lowest first, so each is put in front: 120 yields "0", then "20", then
        // "120".
        out.insert(out.begin(), static_cast<char>('0' + static_cast<unsigned>(v % 10)));
        v /= 10;
    }
    return out;
}

// The directory a target lands in: its parent, or "." when it has none.
fs::path parent_dir(const fs::path& target) {
    fs::path parent = target.parent_path();
    // "note.txt" has an empty parent, and an empty path cannot be opened as a directory; "." names
    // the same place.
    return parent.empty() ? fs::path(".") : parent;
}

Error unsupported_landing(int err) {
    Error e(ErrorKind::Unsupported, std::string(UNSUPPORTED_LANDING));
    // The system's error number travels with the fixed text, so the cause can still be told from
    // the error.
    e.set_os_error(err);
    return e;
}

bool is_unsupported_errno(const Error& e) {
    auto os = e.raw_os_error();
    // ENOTSUP and EOPNOTSUPP are one number on Linux but two on Darwin, hence both are tested.
    return os && (*os == ENOTSUP || *os == ENOSYS || *os == EOPNOTSUPP);
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// A new file, `mode` before the umask: 0666 for bodies that land in the folder, 0600 for the
// engine's own files, which only their user may read.
int open_exclusive(const fs::path& path, mode_t mode) {
    int fd;
    do {
        // O_EXCL makes an existing file or link at this name an error, so another writer's file is
        // neither opened nor truncated.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates `dir` and its missing ancestors (mode 0777 before the umask); an existing directory
// is fine. The parent of every directory made here is synced, so a file landed in a new
// directory does not lose that directory in a power cut.
Status create_dir_all(const fs::path& dir) {
    std::vector<fs::path> missing;
    // Collects missing directories from the bottom up. With just "a" present, "a/b/c" gives
    // "a/b/c" and "a/b". A relative path ends when its parent is empty, an absolute one at the
    // root, which is its own parent.
    for (fs::path cur = dir; !cur.empty();) {
        auto meta = platform::stat(cur);
        if (meta) {
            if (!meta->is_dir()) return fail_errno(ENOTDIR, cur.native());
            break;
        }
        if (meta.error().kind() != ErrorKind::NotFound) return fail(meta.error());
        missing.push_back(cur);
        fs::path up = cur.parent_path();
        if (up == cur) break;
        cur = up;
    }
    // Walks the list backwards, because mkdir needs the parent to exist: "a/b" is made before
    // "a/b/c".
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            // Saved first, since the stat that follows may change errno.
            int err = errno;
            auto meta = platform::stat(*it);
            if (err == EEXIST && meta && meta->is_dir()) continue;  // made by someone else meanwhile
            return fail_errno(err, it->native());
        }
        VESK_TRY(platform::sync_directory(parent_dir(*it)));
    }
    return {};
}

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
Status write_fd_all(int fd, std::string_view bytes, const fs::path& what) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, what.native());
        }
        // A write that takes nothing and reports no error would otherwise keep this loop running
        // for ever.
        if (n == 0) return fail(ErrorKind::WriteZero, "无法写入全部数据：" + what.native());
        // After a short write the loop goes on with the rest: 4 of 10 bytes taken leave 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Ends the process instead of returning an error: without a working hash no body could be checked,
// and the callers have no digest to go on with.
[[noreturn]] void crypto_failure() {
    std::fputs("vesk: SHA-256 is unavailable (out of memory?)\n", stderr);
    std::abort();
}

}  // namespace

// ---- temporary names ----

std::string temp_name_at(u128 nanos) {
    // The name is the prefix, then process id, time and counter in hex: process 4660, time 255 and
    // counter 1 give the prefix followed by "1234-ff-1". The process id separates two programs
    // working in one directory.
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::size_t seq = TEMP_SEQ.fetch_add(1, std::memory_order_seq_cst);
    std::string out(TEMP_PREFIX);
    out += u128_hex(pid);
    out += '-';
    out += u128_hex(nanos);
    out += '-';
    out += u128_hex(seq);
    return out;
}

std::string temp_name() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number. With zero in its place the process id and the counter still keep names apart.
    return temp_name_at(ns < 0 ? 0 : static_cast<u128>(ns));
}

u128 now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<u128>(ms);
}

// ---- small files ----

Status atomic_write(const fs::path& target, std::string_view bytes) {
    // Hands the whole content over as a single piece, so small files follow the same steps as
    // streamed ones.
    return atomic_write_streamed(target, [bytes](const PieceSink& sink) { return sink(bytes); });
}

Status atomic_write_streamed(const fs::path& target, const std::function<Status(const PieceSink&)>& produce) {
    fs::path dir = parent_dir(target);
    VESK_TRY(create_dir_all(dir));
    // The temporary file sits in the target's own directory, which keeps the rename within one
    // file system.
    fs::path temp = dir / temp_name();
    int fd = open_exclusive(temp, 0600);
    if (fd < 0) return fail_errno(errno, temp.native());

    // The sink borrows fd, so a producer must not keep it for use after it returns. If the
    // producer fails half-way, just the temporary file holds the partial content.
    Status written = produce([&](std::string_view bytes) { return write_fd_all(fd, bytes, temp); });
    // Synced before the rename; otherwise a power cut could leave the target name on a file whose
    // data never reached the disk.
    if (written) written = platform::full_fsync(fd);
    ::close(fd);
    if (!written) {
        (void)platform::unlink(temp);
        return written;
    }
    // The rename replaces an existing target in one step, so a reader finds either the former
    // content or the new one.
    if (auto renamed = platform::rename(temp, target); !renamed) {
        (void)platform::unlink(temp);
        return renamed;
    }
    // An error from here comes after the rename: the target already has the new content, though
    // its name may not survive a power cut.
    return platform::sync_directory(dir);
}

namespace {

// An error of a failed exclusive move, the "unsupported" text given where the system lacks the call.
Status exclusive_moved(Status moved) {
    if (moved) return {};
    // An error that does not mean a missing call, such as an existing destination, is passed on
    // unchanged so that the caller can act on it.
    if (is_unsupported_errno(moved.error())) return fail(unsupported_landing(*moved.error().raw_os_error()));
    return moved;
}

// Lands a new file where nothing may exist: the exclusive move, else a hard link and the removal
// of the staged name. True when the staged name is gone afterwards.
template <class Move, class Link, class Unlink>
Result<bool> install_new(const Move& move, const Link& link, const Unlink& unlink) {
    // The three steps are passed in as callables, so one sequence serves both plain paths and
    // names relative to open directories.
    auto moved = exclusive_moved(move());
    if (moved) return true;
    ErrorKind kind = moved.error().kind();
    // InvalidInput counts too, because Linux answers EINVAL when a file system does not know the
    // exclusive flag. Other failures, an existing target among them, end the attempt here.
    if (kind != ErrorKind::InvalidInput && kind != ErrorKind::Unsupported) return fail(moved.error());
    // No exclusive rename here: a hard link also refuses an existing target.
    auto linked = link();
    if (!linked) {
        if (is_unsupported_errno(linked.error())) return fail(unsupported_landing(*linked.error().raw_os_error()));
        return fail(linked.error());
    }
    // The link has already landed the body, so a failed removal is not an error. False tells the
    // caller that the staged name still exists beside the target.
    return unlink().has_value();
}

}  // namespace

// ---- streaming writer ----

AtomicStreamWriter::AtomicStreamWriter(fs::path target, platform::DirHandle target_dir, std::string target_name,
                                       platform::DirHandle temp_dir, std::string temp_name, int fd)
    : temp_path_(temp_dir.path() / temp_name),
      target_(std::move(target)),
      target_dir_(std::move(target_dir)),
      target_name_(std::move(target_name)),
      temp_dir_(std::move(temp_dir)),
      temp_name_(std::move(temp_name)),
      fd_(fd) {
    // The hash runs along with the writes, so the check at commit does not have to read the file
    // back.
    hasher_ = EVP_MD_CTX_new();
    if (!hasher_ || EVP_DigestInit_ex(hasher_, EVP_sha256(), nullptr) != 1) crypto_failure();
}

// A writer dropped without a successful commit closes its file and removes the temporary name.
AtomicStreamWriter::~AtomicStreamWriter() { release(); }

// Moves the duty to clean up along with the file: the source keeps no descriptor, no hash context
// and no directory, so its destructor neither closes nor deletes what the new writer owns.
AtomicStreamWriter::AtomicStreamWriter(AtomicStreamWriter&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      target_(std::move(other.target_)),
      target_dir_(std::move(other.target_dir_)),
      target_name_(std::move(other.target_name_)),
      temp_dir_(std::move(other.temp_dir_)),
      temp_name_(std::move(other.temp_name_)),
      hasher_(std::exchange(other.hasher_, nullptr)),
      written_(other.written_),
      fd_(std::exchange(other.fd_, -1)),
      persisted_(other.persisted_) {
    other.temp_path_.clear();
    // A moved-from optional still counts as holding a value, so without the reset the source's
    // release would go on to unlink through it.
    other.temp_dir_.reset();
}

AtomicStreamWriter& AtomicStreamWriter::operator=(AtomicStreamWriter&& other) noexcept {
    if (this != &other) {
        // Whatever this writer held goes first; overwriting the members would leak its descriptor
        // and hash context and leave its temporary file behind. The self-assignment test protects
        // the writer from deleting its own file here.
        release();
        temp_path_ = std::move(other.temp_path_);
        other.temp_path_.clear();
        target_ = std::move(other.target_);
        target_dir_ = std::move(other.target_dir_);
        target_name_ = std::move(other.target_name_);
        temp_dir_ = std::move(other.temp_dir_);
        other.temp_dir_.reset();
        temp_name_ = std::move(other.temp_name_);
        hasher_ = std::exchange(other.hasher_, nullptr);
        written_ = other.written_;
        fd_ = std::exchange(other.fd_, -1);
        persisted_ = other.persisted_;
    }
    return *this;
}

// Can run more than once: each resource is marked as gone after it is given up, so a second call
// finds nothing to do.
void AtomicStreamWriter::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Unlinks through the open directory, so the right entry is meant even if the directory was
    // renamed meanwhile. The result is dropped because a destructor has nobody to report to.
    if (!persisted_ && temp_dir_) (void)platform::unlink_at(temp_dir_->fd(), temp_name_, temp_path_.native());
    temp_dir_.reset();
    temp_path_.clear();
    if (hasher_) {
        EVP_MD_CTX_free(hasher_);
        hasher_ = nullptr;
    }
}

Result<AtomicStreamWriter> AtomicStreamWriter::create_in(platform::DirHandle target_dir, std::string target_name,
                                                         const fs::path& target,
                                                         const std::optional<fs::path>& staging) {
    // The temporary file must be on the target's volume, so the landing rename never crosses
    // devices: a staging directory elsewhere (or missing) is not used.
    std::optional<platform::DirHandle> staged;
    if (staging) {
        auto opened = platform::DirHandle::open(*staging);
        if (opened) {
            auto here = target_dir.meta();
            auto there = opened->meta();
            // Equal devices are required. The mount ids are compared when both are known; if one
            // is missing, the device alone decides.
            if (here && there && here->dev == there->dev &&
                (!here->mount_id || !there->mount_id || *here->mount_id == *there->mount_id))
                staged.emplace(std::move(*opened));
        }
    }
    // Without a usable staging directory the temporary file goes beside the target. The handle is
    // duplicated because the writer owns its target and staging handles separately.
    if (!staged) {
        VESK_ASSIGN(platform::DirHandle beside, target_dir.duplicate());
        staged.emplace(std::move(beside));
    }
    std::string name = temp_name();
    VESK_ASSIGN(int fd, staged->create_file(name));
    return AtomicStreamWriter(target, std::move(target_dir), std::move(target_name), std::move(*staged),
                              std::move(name), fd);
}

Result<AtomicStreamWriter> AtomicStreamWriter::create_staged(const fs::path& target,
                                                             const std::optional<fs::path>& staging) {
    fs::path parent = parent_dir(target);
    VESK_TRY(create_dir_all(parent));
    // A target such as "docs/" has no last component to land as, so it is refused as a directory.
    if (!target.has_filename()) return fail_errno(EISDIR, target.native());
    VESK_ASSIGN(platform::DirHandle dir, platform::DirHandle::open(parent));
    return create_in(std::move(dir), target.filename().native(), target, staging);
}

Result<AtomicStreamWriter> AtomicStreamWriter::create(const fs::path& target) {
    return create_staged(target, std::nullopt);
}

Result<AtomicStreamWriter> AtomicStreamWriter::create_beneath(const platform::DirHandle& base,
                                                              std::string_view relative, const fs::path& target,
                                                              const std::optional<fs::path>& staging) {
    // "a/b/c.txt" splits into the parents "a/b" and the name "c.txt"; a bare name has empty
    // parents and lands directly in the base.
    std::size_t slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // "." and ".." would mean a directory instead of a new file, and a NUL would cut the name
    // short in the system call. The parent part is handed to make_beneath.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "非法相对路径：" + std::string(relative));
    std::string_view parents = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    VESK_ASSIGN(platform::DirHandle dir, base.make_beneath(parents));
    return create_in(std::move(dir), std::string(name), target, staging);
}

Result<std::size_t> AtomicStreamWriter::write(std::string_view bytes) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return fail_errno(errno, temp_path_.native());
    // The hash takes in the n bytes the system accepted, not the whole piece, so after a short
    // write digest, written_ and file still agree.
    if (n > 0 && EVP_DigestUpdate(hasher_, bytes.data(), static_cast<std::size_t>(n)) != 1) crypto_failure();
    written_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

Status AtomicStreamWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) {
            // An interrupted write stored and hashed nothing, so the same bytes can be offered
            // again without counting twice.
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return fail(n.error());
        }
        if (*n == 0) return fail(ErrorKind::WriteZero, "无法写入全部数据：" + temp_path_.native());
        bytes.remove_prefix(*n);
    }
    return {};
}

// Opens the temporary file anew by its path, so reading has its own offset and does not disturb
// the writer's. It works while the temporary name still exists.
Result<io::FdReader> AtomicStreamWriter::staged_reader() const { return io::FdReader::open(temp_path_.c_str()); }

std::string AtomicStreamWriter::current_digest() const {
    if (!hasher_) return std::string();  // a moved-from writer matches nothing
    // Finalising ends a hash context, so a copy is finalised and the writer can go on adding bytes
    // after asking for a digest.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy || EVP_MD_CTX_copy_ex(copy, hasher_) != 1) crypto_failure();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(copy, md, &len) != 1) crypto_failure();
    EVP_MD_CTX_free(copy);
    // Two hex digits for each byte: the 32 bytes of SHA-256 become 64 characters.
    std::string out(static_cast<std::size_t>(len) * 2, '\0');
    text::lower_hex_digits(md, len, out.data());
    return out;
}

bool AtomicStreamWriter::matches_content(std::uint64_t expected_len, std::string_view digest) const {
    // The length comes first because it is cheap; a mismatch there saves copying and finalising
    // the hash.
    return written_ == expected_len && text::equal_ignore_ascii_case(current_digest(), digest);
}

Result<platform::FileMeta> AtomicStreamWriter::make_durable() {
    // The metadata is read after the sync and from the descriptor, so it belongs to the written
    // file whatever happens to its name.
    VESK_TRY(platform::full_fsync(fd_));
    return platform::fstat(fd_);
}

Result<Landed> AtomicStreamWriter::commit_checked(std::string_view expected_digest, bool replace,
                                                  const PreLandingCheck& check) && {
    // Taken over here, so every return below drops it: closing the file and, unless the body
    // landed, removing the temporary name.
    AtomicStreamWriter self = std::move(*this);
    // The digest is checked before the costly sync, so a damaged body is dropped early with the
    // target untouched.
    if (!text::equal_ignore_ascii_case(self.current_digest(), expected_digest))
        return fail(ErrorKind::InvalidData, "整文件校验失败，拒绝落地");
    // Read before the move, so the metadata in Landed does not reflect what the move itself may
    // alter, such as the status-change time.
    VESK_ASSIGN(platform::FileMeta meta, self.make_durable());
    // The caller's check runs after the sync, which may take long, and right before the move. That
    // keeps the gap small in which its answer could grow stale; an error from it abandons the
    // body.
    if (check) VESK_TRY(check());

    const platform::DirHandle& from = *self.temp_dir_;
    const platform::DirHandle& to = *self.target_dir_;
    std::string context = fmt::format("{} -> {}", self.temp_path_.native(), self.target_.native());
    if (replace) {
        // Both names are resolved from open directory handles, so renaming or replacing a
        // directory along the path meanwhile does not send the body elsewhere.
        VESK_TRY(platform::rename_at(from.fd(), self.temp_name_, to.fd(), self.target_name_, context));
        self.persisted_ = true;
    } else {
        VESK_ASSIGN(bool gone, install_new(
                                   [&] { return platform::rename_excl_at(from.fd(), self.temp_name_, to.fd(),
                                                                         self.target_name_, context); },
                                   [&] { return platform::link_at(from.fd(), self.temp_name_, to.fd(),
                                                                  self.target_name_, context); },
                                   [&] { return platform::unlink_at(from.fd(), self.temp_name_, context); }));
        // After the hard-link way the temporary name may still be there. persisted_ then stays
        // false, and release tries the removal once more without touching the landed name.
        self.persisted_ = gone;
    }
    // The landed name must be durable before anyone records the file as landed.
    VESK_TRY(to.sync());
    return Landed{self.written_, meta};
}

// ---- create-if-absent moves ----

Status move_new_entry(const fs::path& source, const fs::path& destination) {
    // Has no hard-link fallback as install_new_file does: the entry may be a directory, which
    // cannot be hard-linked. Where the exclusive move is missing, the caller gets the unsupported
    // error.
    return exclusive_moved(platform::rename_excl(source, destination));
}

Status move_new_entry_at(const platform::DirHandle& from, std::string_view source, const platform::DirHandle& to,
                         std::string_view destination, std::string_view context) {
    return exclusive_moved(platform::rename_excl_at(from.fd(), source, to.fd(), destination, context));
}

Result<bool> install_new_file(const fs::path& staged, const fs::path& target) {
    // A path with a NUL byte names no file; no link could help.
    if (has_nul(staged) || has_nul(target)) return fail(move_new_entry(staged, target).error());
    // False is still a success: the target is in place and the staged name is left for the caller
    // to deal with.
    return install_new([&] { return platform::rename_excl(staged, target); },
                       [&] { return platform::link(staged, target); }, [&] { return platform::unlink(staged); });
}

bool same_volume(const fs::path& a, const fs::path& b) {
    // A path that cannot be examined gives false, so true means that both were looked at and found
    // on one volume.
    auto ma = platform::stat(a);
    if (!ma) return false;
    auto mb = platform::stat(b);
    if (!mb || ma->dev != mb->dev) return false;
    // Two bind mounts of one file system share the device, yet a rename between them fails.
    return !ma->mount_id || !mb->mount_id || *ma->mount_id == *mb->mount_id;
}

fs::path long_path(const fs::path& path) { return path; }

// ---- UTF-8 ----

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (and its code point), or 0 when the bytes
// there do not start one. `prefix` receives the number of bytes that could start a valid
// sequence (at least 1), for replacing an ill-formed one.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t* cp, std::size_t* prefix = nullptr) {
    // Plain char may be signed, and a byte such as 0xE4 would then compare as negative.
    auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned b0 = byte(i);
    if (prefix) *prefix = 1;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    std::size_t len;
    // The allowed range of the next byte. Some first bytes narrow it for the second byte.
    unsigned lo = 0x80, hi = 0xBF;
    char32_t c;
    // 0xC0 and 0xC1 are left out because they could begin nothing but overlong forms of ASCII
    // characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        // A lower second byte would encode in three bytes what fits in two.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Each further byte adds six bits: E4 BD A0 starts with 4, becomes 0x13D and then 0x4F60. A
    // sequence cut off by the end of the text counts as ill-formed.
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned b = byte(i + k);
        if (b < lo || b > hi) return 0;
        // The narrowed range holds for the second byte alone; later ones may be anything from 0x80
        // to 0xBF.
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
        // Counts the bytes accepted so far: for E4 BD followed by "x" it is 2, so decode_lossy
        // writes one U+FFFD for the pair and goes on at "x".
        if (prefix) *prefix = k + 1;
    }
    *cp = c;
    return len;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    // The macro does no checks of its own. That is enough here because the code points come from
    // decode_lossy, which yields valid ones.
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

// The code points of `s`; each ill-formed sequence becomes one U+FFFD.
std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t prefix;
        std::size_t n = utf8_at(s, i, &cp, &prefix);
        if (n == 0) {
            out += U'\uFFFD';
            i += prefix;
        } else {
            out += cp;
            i += n;
        }
    }
    return out;
}

// The numbers are unsigned, so a plain subtraction would wrap to a huge budget when the fixed
// parts already exceed the limit.
std::size_t budget(std::size_t limit, std::size_t used) { return used >= limit ? 0 : limit - used; }

// Git reference names: letters and numbers of any script and "_" are kept, every other
// character becomes "-". `s` is valid UTF-8.
std::string ref_filter(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_at(s, i, &cp);
        if (n == 0) {  // not reached for valid input
            out += '-';
            ++i;
            continue;
        }
        auto c = static_cast<UChar32>(cp);
        int8_t type = u_charType(c);
        // The alphabetic property covers letters; the three number types add digits and other
        // numerals. "v1.2 終" becomes "v1-2-終".
        bool keep = c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                    type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (keep)
            out.append(s.substr(i, n));
        else
            out += '-';
        i += n;
    }
    return out;
}

// ---- path pieces, on the native bytes ----

// A path without trailing separators (the root "/" stays).
std::string trimmed(const fs::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The final component, or none for "", "/", "." and "..".
std::optional<std::string> file_name(const std::string& s) {
    std::size_t slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// The parent: none for "" and "/"; "" for a single relative component.
std::optional<std::string> parent_of(const std::string& s) {
    if (s.empty() || s == "/") return std::nullopt;
    std::size_t slash = s.rfind('/');
    if (slash == std::string::npos) return std::string();
    // Repeated separators are dropped with the component: "a//b" gives "a". For "/a" nothing is
    // left, which stands for the root.
    std::string parent = s.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty()) return std::string("/");
    return parent;
}

// A name split at its last dot; a name without one, or whose only dot leads, has no extension.
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    // "a.tar.gz" splits into "a.tar" and "gz", ".bashrc" stays whole, and "a." has an extension
    // that is present but empty.
    if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool name_is(const std::optional<std::string>& path, std::string_view want) {
    if (!path) return false;
    auto name = file_name(*path);
    return name && *name == want;
}

// Everything a conflict-name search needs, worked out once.
struct EddyNamer {
    fs::path parent;
    bool git = false;
    std::string stem;                     // ordinary form
    std::optional<std::string> extension; // ordinary form, non-empty when present
    std::string device;                   // sanitised and cut
    std::string ref_name;                 // Git form, filtered
    std::string ref_device;               // Git form, filtered
    std::string millis;

    EddyNamer(const fs::path& path, std::string_view label, u128 ms) {
        std::string s = trimmed(path);
        auto parent_text = parent_of(s);
        parent = parent_text && !parent_text->empty() ? fs::path(*parent_text) : fs::path(".");
        auto name = file_name(s);

        // Stands in when the path has no usable name or its stem is not valid UTF-8. An extension
        // that is empty or not valid UTF-8 is left out.
        stem = "file";
        if (name) {
            auto [st, ext] = split_extension(*name);
            if (!st.empty() && text::valid_utf8(st)) stem = st;
            if (ext && !ext->empty() && text::valid_utf8(*ext)) extension = *ext;
        }
        // Cut after sanitising, because that step can lengthen the text: one ill-formed byte
        // becomes the three bytes of U+FFFD. The limit thus holds for the final label.
        device = std::string(text::cut_utf8(sanitize_device(label), MAX_DEVICE_BYTES));
        millis = u128_dec(ms);
        // The parent decides the form: Git allows no spaces in reference names, so a copy beside a
        // reference needs the dashed form.
        git = inside_git_refs(parent);
        if (git) {
            ref_name = ref_filter(name && text::valid_utf8(*name) ? *name : std::string("ref"));
            ref_device = ref_filter(device);
        }
    }

    std::string name(std::uint64_t n) const {
        std::string counter = n == 0 ? std::string() : std::to_string(n);
        if (git) {
            // For "main", device "pc", time 1700000000000 and n = 2 the result is
            // "vesk-main-pc-1700000000000-2".
            std::string tail = "-" + ref_device + "-" + millis;
            if (n > 0) tail += "-" + counter;
            std::string out = "vesk-";
            // The 5 is the length of "vesk-". The reference name is what gets shortened, while
            // device, time and counter stay whole, so different counters keep giving different
            // names.
            out += text::cut_utf8(ref_name, budget(MAX_NAME_BYTES - 5, tail.size()));
            out += tail;
            return out;
        }
        // "report.txt" becomes "report (eddy pc 1700000000000).txt" for n = 0 and "report (eddy pc
        // 1700000000000 2).txt" for n = 2.
        std::string suffix = " (eddy " + device + " " + millis;
        if (n > 0) suffix += " " + counter;
        suffix += ")";
        std::string ext_part;
        if (extension) {
            ext_part = ".";
            // The five bytes held back are the dot and four for the stem, enough for one UTF-8
            // character of any length, so a long extension cannot push the stem out.
            ext_part += text::cut_utf8(*extension, budget(MAX_NAME_BYTES - 5, suffix.size()));
        }
        // The stem is cut last and takes what suffix and extension leave of the limit.
        std::string out(text::cut_utf8(stem, budget(MAX_NAME_BYTES, suffix.size() + ext_part.size())));
        out += suffix;
        out += ext_part;
        return out;
    }

    fs::path candidate(std::uint64_t n) const { return parent / name(n); }
};

// Looks at the entry itself, so a dangling symbolic link also occupies its name.
bool exists_no_follow(const fs::path& p) { return platform::lstat(p).has_value(); }

}  // namespace

// ---- conflict-copy names ----

std::string sanitize_device(std::string_view label) {
    std::u32string chars = decode_lossy(label);
    for (char32_t& c : chars) {
        switch (c) {
            case U'"': case U'*': case U'/': case U':': case U'<':
            case U'>': case U'?': case U'\\': case U'|':
                c = U'_';
                break;
            default:
                // Control characters: the range below the space, DEL and the block after it.
                if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U'_';
        }
    }
    // Trimming follows the replacement, so a tab at the edge has already become "_" and stays: "
    // My:PC" with a tab after it gives "My_PC_".
    std::size_t begin = 0, end = chars.size();
    while (begin < end && u_isUWhiteSpace(static_cast<UChar32>(chars[begin]))) ++begin;
    while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(chars[end - 1]))) --end;
    // A label that is empty or all white space would leave a gap in the conflict name.
    if (begin == end) return std::string(DEFAULT_DEVICE);
    std::string out;
    for (std::size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
    return out;
}

bool inside_git_refs(const fs::path& dir) {
    // Works on the text of the path alone, from the directory itself upwards, and tries each
    // "refs" component it meets. The disk is not consulted.
    for (std::optional<std::string> d = trimmed(dir); d; d = parent_of(*d)) {
        if (!name_is(d, "refs")) continue;
        std::optional<std::string> p = parent_of(*d);
        if (!p) continue;
        // The logs of references mirror the same tree, so for ".git/logs/refs" the repository is
        // one level further up.
        if (name_is(p, "logs")) {
            p = parent_of(*p);
            if (!p) continue;
        }
        if (auto name = file_name(*p)) {
            if (*name == ".git") return true;
            // A bare repository such as "repo.git/refs". The plain ".git" needs its own test
            // above, because a leading dot does not start an extension.
            auto [stem, ext] = split_extension(*name);
            if (ext && *ext == "git") return true;
        }
        // Linked worktrees and submodules keep their references deeper, as in
        // ".git/worktrees/x/refs" or ".git/modules/a/b/refs", so the search climbs until it finds
        // one of those two names directly under ".git".
        for (std::optional<std::string> q = p; q; q = parent_of(*q)) {
            if ((name_is(q, "worktrees") || name_is(q, "modules")) && name_is(parent_of(*q), ".git")) return true;
        }
    }
    return false;
}

namespace {

// An unsigned 32-bit decimal number, an optional leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool thirteen_digits(std::string_view s) {
    if (s.size() != 13) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> legacy_git_ref_name(const fs::path& path) {
    std::string s = trimmed(path);
    auto name = file_name(s);
    if (!name || !text::valid_utf8(*name)) return std::nullopt;

    constexpr std::string_view MARK = " (eddy ";
    // The last mark is taken: a copy of a copy keeps its earlier mark as part of the stem. A mark
    // at the very start leaves no stem and is refused.
    std::size_t mark = name->rfind(MARK);
    if (mark == std::string::npos || mark == 0) return std::nullopt;
    std::string_view stem = std::string_view(*name).substr(0, mark);
    std::string_view rest = std::string_view(*name).substr(mark + MARK.size());
    std::size_t close = rest.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // After the closing parenthesis there may be nothing or an extension; other text means the
    // name does not have the ordinary conflict form.
    if (close + 1 != rest.size() && rest[close + 1] != '.') return std::nullopt;

    auto parent = parent_of(s);
    if (!parent || !inside_git_refs(fs::path(*parent))) return std::nullopt;

    std::string_view inner = rest.substr(0, close);
    // Reads from the end, because the device may hold spaces itself. "my pc 1700000000000" gives
    // the tail "1700000000000" and the head "my pc".
    std::size_t space = inner.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view head = inner.substr(0, space);
    std::string_view tail = inner.substr(space + 1);
    // Too short for a time, so it must be the counter. In "pc 1700000000000 2" the "2" is set
    // aside, and the next space separates the time from "pc". Zero is refused because the first
    // candidate carries no counter.
    if (tail.size() < 13) {
        auto counter = parse_u32(tail);
        if (!counter || *counter == 0) return std::nullopt;
        space = head.rfind(' ');
        if (space == std::string_view::npos) return std::nullopt;
        tail = head.substr(space + 1);
        head = head.substr(0, space);
    }
    if (head.empty() || !thirteen_digits(tail)) return std::nullopt;

    std::string out = "vesk-recovered-";
    out += text::cut_utf8(ref_filter(stem), 80);
    out += '-';
    // Filtering and cutting can turn different names into the same text, so part of a digest of
    // the whole former name, extension included, keeps them apart. No clock is involved.
    out += drift::digest(*name).substr(0, 24);
    return out;
}

// Computes the n-th name without looking at the disk, so the result may already be taken.
fs::path eddy_candidate(const fs::path& path, std::string_view device, u128 millis, std::uint64_t n) {
    return EddyNamer(path, device, millis).candidate(n);
}

fs::path eddy_path_at(const fs::path& path, std::string_view device, u128 millis) {
    EddyNamer namer(path, device, millis);
    // Time and device stay fixed while the counter rises until a name is free. Nothing is created,
    // so another process may still take the name before the caller uses it.
    for (std::uint64_t n = 0;; ++n) {
        fs::path c = namer.candidate(n);
        if (!exists_no_follow(c)) return c;
    }
}

fs::path eddy_path(const fs::path& path, std::string_view device) { return eddy_path_at(path, device, now_millis()); }

fs::path eddy_path_unreserved_at(const fs::path& path, std::string_view device, const ReservedTest& reserved,
                                 const LogicalPath& logical, u128 millis) {
    EddyNamer namer(path, device, millis);
    for (std::uint64_t n = 0;; ++n) {
        fs::path c = namer.candidate(n);
        // The reservation test runs for names that are free on disk, and sees them in the form
        // that logical gives. A reserved name is passed over like an existing one.
        if (!exists_no_follow(c) && !reserved(logical(c))) return c;
    }
}

fs::path eddy_path_unreserved(const fs::path& path, std::string_view device, const ReservedTest& reserved,
                              const LogicalPath& logical) {
    return eddy_path_unreserved_at(path, device, reserved, logical, now_millis());
}

}  // namespace vesk::settle
