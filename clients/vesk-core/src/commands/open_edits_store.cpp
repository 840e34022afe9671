// The held-edits store: held entries, their guards, recovery and release.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "activity.h"
#include "commands/open_edits.h"
#include "commands/walk.h"
#include "drift.h"
#include "platform/platform.h"
#include "settle.h"
#include "text.h"

namespace vesk::open_edits {

namespace fs = std::filesystem;

namespace {

// An owned descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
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
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

Status no_nul(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    return {};
}

Result<Fd> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
    VESK_TRY(no_nul(path));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno, path.native());
    return Fd(fd);
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, path.native());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Whole components, compared as the engine compares paths.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& c : path.lexically_normal()) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The rest of `path` below `base` joined by "/", or none when `base` is no prefix of it.
std::optional<std::string> below(const fs::path& base, const fs::path& path) {
    auto b = components(base);
    auto p = components(path);
    if (b.size() > p.size()) return std::nullopt;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] != p[i]) return std::nullopt;
    std::string rest;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (i > b.size()) rest += '/';
        rest += p[i];
    }
    return rest;
}

bool inside(const fs::path& base, const fs::path& path) { return below(base, path).has_value(); }

// Whether something exists at `path` (links not followed); failures other than "not found" are
// returned.
Result<bool> entry_exists(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (meta) return true;
    if (meta.error().kind() == ErrorKind::NotFound) return false;
    return fail(std::move(meta).error());
}

Status unlink_if_present(const fs::path& path) {
    auto gone = platform::unlink(path);
    if (!gone && gone.error().kind() != ErrorKind::NotFound) return gone;
    return {};
}

// The entries of a directory by name, read before anything in it changes.
struct Listed {
    std::string name;
    bool is_dir = false;
};

Result<std::vector<Listed>> list_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail_errno(ec.value(), dir.native());
    std::vector<Listed> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail_errno(ec.value(), dir.native());
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) return fail_errno(type_ec.value(), it->path().native());
        out.push_back({it->path().filename().native(), status.type() == fs::file_type::directory});
    }
    if (ec) return fail_errno(ec.value(), dir.native());
    return out;
}

Status create_marker(const fs::path& marker, std::string_view content, bool& existed) {
    existed = false;
    auto fd = open_fd(marker, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) {
        if (fd.error().kind() == ErrorKind::AlreadyExists) {
            existed = true;
            return {};
        }
        return fail(std::move(fd).error());
    }
    VESK_TRY(write_all(fd->get(), content, marker));
    VESK_TRY(platform::full_fsync(fd->get()));
    fd->reset();
    return platform::sync_directory(marker.parent_path());
}

}  // namespace

// ---- shared helpers ----

std::string file_identity(const commands::LocalFileVersion& version) {
    return fmt::format("{:x}/{:x}", version.device, version.inode);
}

Status private_dir(const fs::path& dir) {
    VESK_TRY(no_nul(dir));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, dir.native());
    VESK_ASSIGN(platform::FileMeta meta, platform::lstat(dir));
    if (!meta.is_dir()) return fail(ErrorKind::Other, "待保护文件的存储位置已更换");
    if ((meta.mode & 077) != 0 || meta.uid != ::geteuid())
        return fail(ErrorKind::PermissionDenied, "本机编辑恢复目录需要账号专用权限");
    return {};
}

Result<bool> outstanding(const fs::path& state_dir) {
    auto listed = list_dir(state_dir);
    if (!listed) {
        if (listed.error().kind() == ErrorKind::NotFound) return false;
        return fail(std::move(listed).error());
    }
    for (const Listed& entry : *listed) {
        std::string name = commands::lossy_utf8(entry.name);
        if (name.starts_with(EXTERNAL_PREFIX)) {
            auto meta = platform::lstat(state_dir / entry.name);
            if (!meta) return fail(std::move(meta).error());
            if (meta->is_file()) return true;
        } else if (entry.is_dir && name.starts_with(STORE_PREFIX)) {
            VESK_ASSIGN(std::vector<Listed> held, list_dir(state_dir / entry.name));
            for (const Listed& h : held)
                if (commands::lossy_utf8(h.name).starts_with(ENTRY_PREFIX)) return true;
        }
    }
    return false;
}

// ---- the store ----

Result<Store> Store::create(const fs::path& state_dir, const commands::SyncRoot& root, std::string_view server,
                            std::string_view user, std::string_view channel) {
    VESK_ASSIGN(platform::FileMeta meta, platform::stat(root.root));
    json::Value identity = json::Value::array();
    identity.push_back(std::string(server));
    identity.push_back(std::string(user));
    identity.push_back(std::string(channel));
    if (auto key = commands::disk_directory_key(meta)) {
        identity.push_back(*key);
        identity.push_back(nullptr);
    } else {
        std::error_code ec;
        fs::path canonical = fs::canonical(root.root, ec);
        if (ec) return fail_errno(ec.value(), root.root.native());
        if (!commands::valid_utf8(canonical.native()))
            return fail(json::error("path contains invalid UTF-8 characters"));
        identity.push_back(nullptr);
        identity.push_back(canonical.native());
    }
    const std::string hash = drift::digest(json::dump(identity));

    Store store;
    store.state_dir_ = state_dir;
    store.held_dir_ = state_dir / (std::string(STORE_PREFIX) + hash);
    if (!settle::same_volume(state_dir, root.root)) {
        fs::path parent = root.root.parent_path();
        if (!parent.empty() && parent != root.root && settle::same_volume(parent, root.root))
            store.held_dir_ = parent / (std::string(STORE_BESIDE_PREFIX) + hash);
    }
    store.detached_marker_ = state_dir / (std::string(DETACHED_PREFIX) + hash);
    return store;
}

Result<bool> Store::has_pending() const {
    auto listed = list_dir(held_dir_);
    if (!listed) {
        if (listed.error().kind() == ErrorKind::NotFound) return false;
        return fail(std::move(listed).error());
    }
    for (const Listed& entry : *listed) {
        std::string name = commands::lossy_utf8(entry.name);
        if (name.starts_with(ENTRY_PREFIX) || name.starts_with(DONE_ENTRY_PREFIX)) return true;
    }
    return false;
}

Status Store::require_attached() const {
    VESK_ASSIGN(bool detached, entry_exists(detached_marker_));
    if (detached) return fail(ErrorKind::Other, "这个同步文件夹的绑定已退出");
    return {};
}

std::optional<fs::path> Store::external_marker(const fs::path& entry) const {
    if (inside(state_dir_, entry)) return std::nullopt;
    return state_dir_ / (std::string(EXTERNAL_PREFIX) + drift::digest(entry.native()));
}

Result<Guard> Store::protect(const commands::SyncRoot& root, const fs::path& target, std::string_view logical,
                             const commands::ObservedFile& observed, std::optional<int> staged_fd,
                             bool keep_original) const {
    VESK_TRY(root.check());
    VESK_TRY(require_attached());
    VESK_TRY(commands::check_file_version(target, logical, observed.version));
    auto relative = below(root.root, target);
    if (!relative || relative->empty() || !commands::valid_utf8(*relative))
        return fail(ErrorKind::Other, "恢复记录不属于当前同步文件夹");

    Intent intent;
    intent.relative = *relative;
    intent.whole = observed.whole;
    intent.expected_id = file_identity(observed.version);
    if (staged_fd) {
        VESK_ASSIGN(commands::LocalFileVersion staged, commands::LocalFileVersion::from_file(*staged_fd));
        intent.staged_id = file_identity(staged);
    }
    intent.keep_original = keep_original;

    VESK_TRY(private_dir(held_dir_));
    if (!settle::same_volume(held_dir_, target))
        return fail(ErrorKind::Unsupported, "请选择磁盘上的子文件夹，以便在编辑期间保护本地文件");

    std::string pattern = (held_dir_ / (std::string(CREATING_PREFIX) + "XXXXXX")).native();
    if (!::mkdtemp(pattern.data())) return fail_errno(errno, held_dir_.native());
    const fs::path creating(pattern);
    bool keep_creating = false;
    struct Cleanup {
        const fs::path& dir;
        bool& keep;
        ~Cleanup() {
            if (keep) return;
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{creating, keep_creating};

    const fs::path intent_path = creating / std::string(INTENT_FILE);
    VESK_ASSIGN(Fd lock, open_fd(intent_path, O_RDWR | O_CREAT | O_EXCL, 0666));
    VESK_TRY(platform::flock(lock.get(), LOCK_EX));
    VESK_TRY(write_all(lock.get(), intent.to_text(), intent_path));
    VESK_TRY(platform::full_fsync(lock.get()));
    VESK_TRY(platform::sync_directory(creating));

    const std::string temp_name = creating.filename().native();
    if (!commands::valid_utf8(temp_name) || temp_name.size() < CREATING_PREFIX.size() ||
        !temp_name.starts_with(CREATING_PREFIX))
        return fail(ErrorKind::Other, "无法生成本地编辑保护记录");
    const fs::path entry = held_dir_ / (std::string(ENTRY_PREFIX) + temp_name.substr(CREATING_PREFIX.size()));
    VESK_TRY(settle::move_new_entry(creating, entry));
    keep_creating = true;  // the entry is in place now; from here on it is left for recovery
    VESK_TRY(platform::sync_directory(held_dir_));

    std::optional<fs::path> marker = external_marker(entry);
    if (marker) {
        if (!commands::valid_utf8(entry.native())) return fail(json::error("path contains invalid UTF-8 characters"));
        bool existed = false;
        VESK_TRY(create_marker(*marker, json::dump(json::Value(entry.native())), existed));
        if (existed) return fail_errno(EEXIST, marker->native());
    }
    VESK_TRY(require_attached());
    return Guard(entry, std::move(intent), detached_marker_, std::move(marker), lock.release());
}

Result<std::uint64_t> Store::recover(const commands::SyncRoot& root, std::string_view device, bool receipts_disabled,
                                     linked::LinkedFiles* linked) const {
    VESK_ASSIGN(bool present, entry_exists(held_dir_));
    if (!present) return std::uint64_t{0};
    VESK_TRY(private_dir(held_dir_));
    VESK_ASSIGN(std::vector<Listed> listed, list_dir(held_dir_));
    std::uint64_t copies = 0;
    for (const Listed& item : listed) {
        if (!item.is_dir) continue;
        const std::string name = commands::lossy_utf8(item.name);
        const fs::path entry = held_dir_ / item.name;
        const fs::path intent_path = entry / std::string(INTENT_FILE);
        if (name.starts_with(DONE_ENTRY_PREFIX)) {
            auto file = open_fd(intent_path, O_RDWR);
            if (file) {
                auto locked = platform::flock(file->get(), LOCK_EX | LOCK_NB);
                if (!locked) {
                    if (locked.error().kind() == ErrorKind::WouldBlock) continue;
                    return fail(std::move(locked).error());
                }
                VESK_TRY(platform::unlink(intent_path));
                file->reset();
            } else if (file.error().kind() != ErrorKind::NotFound) {
                return fail(std::move(file).error());
            }
            auto removed = platform::remove_dir(entry);
            if (!removed) {
                ErrorKind kind = removed.error().kind();
                if (kind == ErrorKind::NotFound || kind == ErrorKind::DirectoryNotEmpty) continue;
                return fail(std::move(removed).error());
            }
            VESK_TRY(platform::sync_directory(held_dir_));
            continue;
        }
        if (!name.starts_with(ENTRY_PREFIX)) continue;
        auto file = open_fd(intent_path, O_RDWR);
        if (!file) {
            if (file.error().kind() == ErrorKind::NotFound) continue;
            return fail(std::move(file).error());
        }
        VESK_ASSIGN(bool detached, entry_exists(detached_marker_));
        if (detached) {
            // A released binding must finish every entry: wait for whoever holds it.
            VESK_TRY(platform::flock(file->get(), LOCK_EX));
            VESK_ASSIGN(bool still, entry_exists(intent_path));
            if (!still) continue;
        } else {
            auto locked = platform::flock(file->get(), LOCK_EX | LOCK_NB);
            if (!locked) {
                if (locked.error().kind() == ErrorKind::WouldBlock) continue;
                return fail(std::move(locked).error());
            }
        }
        std::string text;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(file->get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno, intent_path.native());
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > INTENT_LIMIT) {
                text.resize(INTENT_LIMIT);
                break;
            }
        }
        VESK_ASSIGN(Intent intent, Intent::parse(text));
        Guard guard(entry, std::move(intent), detached_marker_, external_marker(entry), file->release());
        VESK_ASSIGN(bool copied, std::move(guard).finish(root, device, receipts_disabled, linked));
        if (copied) ++copies;
    }
    return copies;
}

Result<std::uint64_t> Store::detach(const commands::SyncRoot& root, std::string_view device) const {
    VESK_TRY(root.check());
    bool existed = false;
    VESK_TRY(create_marker(detached_marker_, {}, existed));
    return recover(root, device, false, nullptr);
}

// ---- the guard ----

Guard::Guard(fs::path entry, Intent intent, fs::path detached_marker, std::optional<fs::path> external_marker,
             int lock_fd)
    : entry_(std::move(entry)),
      intent_(std::move(intent)),
      detached_marker_(std::move(detached_marker)),
      external_marker_(std::move(external_marker)),
      lock_(lock_fd) {}

Guard::Guard(Guard&& other) noexcept
    : entry_(std::move(other.entry_)),
      intent_(std::move(other.intent_)),
      detached_marker_(std::move(other.detached_marker_)),
      external_marker_(std::move(other.external_marker_)),
      lock_(std::exchange(other.lock_, -1)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        entry_ = std::move(other.entry_);
        intent_ = std::move(other.intent_);
        detached_marker_ = std::move(other.detached_marker_);
        external_marker_ = std::move(other.external_marker_);
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

Status Guard::sync_move(const fs::path& live) const {
    VESK_TRY(platform::sync_directory(entry_));
    fs::path parent = live.parent_path();
    if (parent.empty()) return fail(ErrorKind::Other, "同步文件缺少父级");
    return platform::sync_directory(parent);
}

Status Guard::remove(const fs::path& live) {
    VESK_TRY(settle::move_new_entry(live, entry_ / std::string(BODY_FILE)));
    return sync_move(live);
}

Status Guard::replace(const fs::path& staged, const fs::path& live) {
    const fs::path body = entry_ / std::string(BODY_FILE);
    VESK_TRY(settle::move_new_entry(staged, body));
    VESK_TRY(platform::sync_directory(entry_));
    // One atomic exchange: there is no moment at which the live path is missing or half-written.
    VESK_TRY(platform::rename_swap(body, live));
    return sync_move(live);
}

Result<fs::path> Guard::conflict_copy(const commands::SyncRoot& root, std::string_view device) const {
    const std::string& relative = intent_.relative;
    std::size_t slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail(ErrorKind::Other, "恢复文件名无效");

    // The nearest directory that still stands on the way to the live path, inside the folder.
    fs::path dir = root.root;
    if (auto live = commands::checked_join(root.root, relative, false)) {
        for (fs::path p = live->parent_path(); !p.empty() && inside(root.root, p); p = p.parent_path()) {
            auto meta = platform::stat(p);
            if (meta && meta->is_dir()) {
                dir = p;
                break;
            }
            if (p == p.parent_path()) break;
        }
    }
    fs::path copy = settle::eddy_path(dir / name, device);
    auto rest = below(root.root, copy);
    if (!rest || rest->empty() || !commands::valid_utf8(*rest)) return fail(ErrorKind::Other, "冲突文件路径无效");
    VESK_ASSIGN(fs::path target, commands::checked_join(root.root, *rest, false));
    VESK_TRY(settle::move_new_entry(entry_ / std::string(BODY_FILE), target));
    VESK_TRY(platform::sync_directory(target.parent_path()));
    activity::conflict();
    std::string line = fmt::format("已保留仍在编辑或已修改的文件：{}\n", target.native());
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return target;
}

Status Guard::complete() {
    VESK_TRY(unlink_if_present(entry_ / "idle-probe"));
    VESK_TRY(unlink_if_present(entry_ / "checked"));
    VESK_TRY(platform::sync_directory(entry_));
    fs::path store = entry_.parent_path();
    if (store.empty()) return fail(ErrorKind::Other, "恢复目录缺少父级");
    fs::path done = store / (".done-" + commands::lossy_utf8(entry_.filename().native()));
    VESK_TRY(platform::rename(entry_, done));
    VESK_TRY(platform::unlink(done / std::string(INTENT_FILE)));
    release();
    auto removed = platform::remove_dir(done);
    if (!removed && removed.error().kind() != ErrorKind::NotFound) return removed;
    VESK_TRY(platform::sync_directory(store));
    if (external_marker_) {
        auto gone = platform::unlink(*external_marker_);
        if (!gone) {
            if (gone.error().kind() == ErrorKind::NotFound) return {};
            return gone;
        }
        VESK_TRY(platform::sync_directory(external_marker_->parent_path()));
    }
    return {};
}

Result<bool> Guard::finish(const commands::SyncRoot& root, std::string_view device, bool, linked::LinkedFiles*) && {
    // Whatever happens below, the lock goes with this guard.
    Guard self = std::move(*this);
    VESK_TRY(root.check());
    const fs::path body = self.entry_ / std::string(BODY_FILE);
    auto meta = platform::lstat(body);
    if (!meta) {
        if (meta.error().kind() != ErrorKind::NotFound) return fail(std::move(meta).error());
        VESK_TRY(self.complete());
        return false;
    }

    auto keep = [&]() -> Result<bool> {
        VESK_TRY(self.conflict_copy(root, device));
        VESK_TRY(self.complete());
        return true;
    };
    auto drop = [&]() -> Result<bool> {
        VESK_TRY(platform::unlink(body));
        VESK_TRY(self.complete());
        return false;
    };

    if (!meta->is_file()) return keep();
    VESK_ASSIGN(commands::LocalFileVersion version, commands::LocalFileVersion::from_metadata(*meta));
    const std::string identity = file_identity(version);
    // The staged body of a replacement that never reached its exchange: the live file is untouched.
    if (self.intent_.staged_id && identity == *self.intent_.staged_id) return drop();
    if (identity != self.intent_.expected_id || self.intent_.keep_original) return keep();
    VESK_ASSIGN(bool detached, entry_exists(self.detached_marker_));
    if (detached) return keep();

    // Still the observed file: drop it only when its content is still what was observed.
    VESK_ASSIGN(io::FdReader file, commands::open_local_file(body));
    VESK_ASSIGN(commands::LocalFileVersion opened, commands::LocalFileVersion::from_file(file.fd()));
    if (file_identity(opened) != identity) return keep();
    VESK_ASSIGN(std::string whole, drift::digest_stream(file));
    if (text::equal_ignore_ascii_case(whole, self.intent_.whole)) return drop();
    return keep();
}

}  // namespace vesk::open_edits
