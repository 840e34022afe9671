// The held-edits store: locating it, creating held entries, recovery and release.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/open_edits.h"
#include "commands/open_edits_fs.h"
#include "commands/walk.h"
#include "drift.h"
#include "platform/platform.h"
#include "settle.h"
#include "text.h"

namespace vesk::open_edits {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The longest external marker read back (it holds one path as a JSON string).
constexpr std::size_t MARKER_LIMIT = 65536;

// Creates `marker` (create-new) with `content`, flushed with its directory. `existed` tells that
// it was there already (nothing written then).
Status create_marker(const fs::path& marker, std::string_view content, bool& existed) {
    existed = false;
    auto fd = open_fd(marker, O_WRONLY | O_CREAT | O_EXCL, 0600);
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
    return sync_dir(marker.parent_path());
}

// Removes an external marker, flushing its directory after a removal; a missing one is fine.
Status remove_marker(const fs::path& marker) {
    auto gone = platform::unlink(marker);
    if (!gone) {
        if (gone.error().kind() == ErrorKind::NotFound) return {};
        return gone;
    }
    return sync_dir(marker.parent_path());
}

// The identity array of a binding, compact: [server, user, channel, a, b].
Result<std::string> identity_text(std::string_view server, std::string_view user, std::string_view channel,
                                  json::Value fourth, json::Value fifth) {
    json::Value identity = json::Value::array();
    identity.push_back(std::string(server));
    identity.push_back(std::string(user));
    identity.push_back(std::string(channel));
    identity.push_back(std::move(fourth));
    identity.push_back(std::move(fifth));
    return json::dump(identity);
}

json::Value path_text(const fs::path& p) { return json::Value(p.native()); }

Error invalid_utf8_path() { return json::error("path contains invalid UTF-8 characters"); }

// A held entry, or one set aside because its record could not be read: its body is still the
// user's only copy until a release puts it back.
bool counts_as_held(std::string_view name) {
    return name.starts_with(ENTRY_PREFIX) || name.starts_with(BROKEN_ENTRY_PREFIX);
}

// The name a held entry had before it was set aside (the same six characters).
fs::path held_name_of_broken(const fs::path& dir, const std::string& broken) {
    return dir / (std::string(ENTRY_PREFIX) + broken.substr(BROKEN_ENTRY_PREFIX.size()));
}

// Reads at most `limit` bytes of an open file from its start.
Result<std::string> read_limited(int fd, std::size_t limit, const fs::path& path) {
    std::string text;
    char buf[8192];
    while (text.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, path.native());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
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
                if (counts_as_held(commands::lossy_utf8(h.name))) return true;
        }
    }
    return false;
}

Status sync_dir(const fs::path& dir) { return platform::sync_directory(dir); }

namespace {

// A failed exchange, with a volume that cannot swap told apart.
Status exchanged(Status swapped) {
    if (swapped) return {};
    Error e = std::move(swapped).error();
    // Linux refuses an exchange the file system cannot make with EINVAL: a volume that cannot swap.
    if (e.raw_os_error() == EINVAL) {
        Error unsupported(ErrorKind::Unsupported, e.message());
        unsupported.set_os_error(EINVAL);
        return fail(std::move(unsupported));
    }
    return fail(std::move(e));
}

}  // namespace

Status exchange_entries(const fs::path& a, const fs::path& b) { return exchanged(platform::rename_swap(a, b)); }

Status exchange_entries_at(const platform::DirHandle& a_dir, std::string_view a, const platform::DirHandle& b_dir,
                           std::string_view b, std::string_view context) {
    return exchanged(platform::rename_swap_at(a_dir.fd(), a, b_dir.fd(), b, context));
}

Result<std::optional<io::FdReader>> idle_file(const fs::path& path) {
    const fs::path probe = path.parent_path() / std::string(PROBE_FILE);
    auto linked = platform::link(path, probe);
    if (!linked) {
        if (linked.error().kind() != ErrorKind::AlreadyExists) return fail(std::move(linked).error());
        VESK_ASSIGN(platform::FileMeta file, platform::lstat(path));
        VESK_ASSIGN(platform::FileMeta existing, platform::lstat(probe));
        if (file.dev != existing.dev || file.ino != existing.ino)
            return fail(ErrorKind::Other, "编辑保护校验文件已更换");
    }
    VESK_TRY(no_nul(path));
    VESK_ASSIGN(io::FdReader handle, io::FdReader::open(path.c_str()));
    VESK_ASSIGN(bool busy, platform::open_elsewhere(handle.fd()));
    if (busy) return std::optional<io::FdReader>{};  // the probe stays for the next look
    VESK_TRY(platform::unlink(probe));
    return std::optional<io::FdReader>(std::move(handle));
}

// ---- the store ----

Result<Store> Store::create(const fs::path& state_dir, const commands::SyncRoot& root, std::string_view server,
                            std::string_view user, std::string_view channel) {
    fs::path folder = root.root;
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    VESK_ASSIGN(platform::FileMeta meta, platform::stat(folder));
    std::optional<std::string> key = commands::disk_directory_key(meta);
    json::Value key_value = key ? json::Value(*key) : json::Value(nullptr);

    json::Value canonical_value(nullptr);
    if (!key) {
        std::error_code ec;
        fs::path canonical = fs::canonical(folder, ec);
        if (ec) return fail_errno(ec.value(), folder.native());
        if (!text::valid_utf8(canonical.native())) return fail(invalid_utf8_path());
        canonical_value = path_text(canonical);
    }
    VESK_ASSIGN(std::string current, identity_text(server, user, channel, key_value, canonical_value));
    if (!text::valid_utf8(root.root.native())) return fail(invalid_utf8_path());
    VESK_ASSIGN(std::string older, identity_text(server, user, channel, path_text(root.root), key_value));

    // Beside the folder when the state directory is on another volume and the folder's parent on
    // the folder's own; in the state directory otherwise.
    fs::path parent = folder.parent_path();
    const bool beside = !settle::same_volume(state_dir, folder) && !parent.empty() && parent != folder &&
                        settle::same_volume(parent, folder);
    auto place = [&](const std::string& hash) {
        return beside ? parent / (std::string(STORE_BESIDE_PREFIX) + hash)
                      : state_dir / (std::string(STORE_PREFIX) + hash);
    };

    Store store;
    const std::string hash = drift::digest(current);
    store.state_dir_ = state_dir;
    store.held_dir_ = place(hash);
    store.detached_marker_ = state_dir / (std::string(DETACHED_PREFIX) + hash);
    fs::path older_dir = place(drift::digest(older));
    VESK_ASSIGN(bool older_exists, entry_exists(older_dir));
    if (older_exists && older_dir != store.held_dir_) store.older_held_dir_ = std::move(older_dir);
    return store;
}

Result<bool> Store::has_pending() const {
    for (const std::optional<fs::path>& dir : {std::optional<fs::path>(held_dir_), older_held_dir_}) {
        if (!dir) continue;
        std::error_code ec;
        fs::directory_iterator it(*dir, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) continue;
            return fail_errno(ec.value(), dir->native());
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return true;  // an entry that cannot be read may be a held one
            std::string name = commands::lossy_utf8(it->path().filename().native());
            if (counts_as_held(name) || name.starts_with(DONE_ENTRY_PREFIX)) return true;
        }
        if (ec) return true;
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
    if (!relative || relative->empty() || !text::valid_utf8(*relative))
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
    // Until the entry has its held name, every failure takes back what was made: the marker first
    // (so that no marker ever names an entry that is not coming), then the temporary directory.
    std::optional<fs::path> made_marker;
    bool placed = false;
    struct Cleanup {
        const fs::path& dir;
        std::optional<fs::path>& marker;
        bool& placed;
        ~Cleanup() {
            if (placed) return;
            if (marker) (void)remove_marker(*marker);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{creating, made_marker, placed};

    const fs::path intent_path = creating / std::string(INTENT_FILE);
    VESK_ASSIGN(Fd lock, open_fd(intent_path, O_RDWR | O_CREAT | O_EXCL, 0600));
    VESK_TRY(platform::flock(lock.get(), LOCK_EX));
    VESK_TRY(write_all(lock.get(), intent.to_text(), intent_path));
    VESK_TRY(platform::full_fsync(lock.get()));
    VESK_TRY(sync_dir(creating));

    const std::string temp_name = creating.filename().native();
    if (!text::valid_utf8(temp_name) || temp_name.size() < CREATING_PREFIX.size() + 1 ||
        !temp_name.starts_with(CREATING_PREFIX))
        return fail(ErrorKind::Other, "无法生成本地编辑保护记录");
    const fs::path entry = held_dir_ / (std::string(ENTRY_PREFIX) + temp_name.substr(CREATING_PREFIX.size()));

    // An entry outside the state directory is announced there before it exists, so that a crash
    // right after the entry is in place never leaves a body that the pending test cannot see.
    std::optional<fs::path> marker = external_marker(entry);
    if (marker) {
        if (!text::valid_utf8(entry.native())) return fail(invalid_utf8_path());
        bool existed = false;
        VESK_TRY(create_marker(*marker, json::dump(path_text(entry)), existed));
        if (existed) return fail_errno(EEXIST, marker->native());
        made_marker = marker;
    }

    VESK_TRY(settle::move_new_entry(creating, entry));
    placed = true;  // the entry is in place now; from here on it is left for recovery
    VESK_TRY(sync_dir(held_dir_));
    VESK_TRY(require_attached());
    return Guard(entry, std::move(intent), detached_marker_, std::move(marker), lock.release());
}

// ---- recovery and release ----

Result<std::uint64_t> Store::recover(const commands::SyncRoot& root, std::string_view device,
                                     linked::LinkedFiles* linked) const {
    VESK_ASSIGN(std::uint64_t copies, recover_dir(held_dir_, root, device, linked));
    if (older_held_dir_) {
        VESK_ASSIGN(std::uint64_t older, recover_dir(*older_held_dir_, root, device, linked));
        copies += older;
    }
    return copies;
}

Result<std::uint64_t> Store::recover_dir(const fs::path& dir, const commands::SyncRoot& root,
                                         std::string_view device, linked::LinkedFiles* linked) const {
    VESK_ASSIGN(bool present, entry_exists(dir));
    if (!present) {
        VESK_TRY(drop_stale_markers(dir));
        return std::uint64_t{0};
    }
    VESK_TRY(private_dir(dir));
    VESK_ASSIGN(std::vector<Listed> listed, list_dir(dir));
    std::uint64_t copies = 0;
    for (const Listed& item : listed) {
        if (!item.is_dir) continue;
        const std::string name = commands::lossy_utf8(item.name);
        const fs::path entry = dir / item.name;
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
            if (removed) {
                VESK_TRY(sync_dir(dir));
            } else {
                ErrorKind kind = removed.error().kind();
                if (kind != ErrorKind::NotFound && kind != ErrorKind::DirectoryNotEmpty)
                    return fail(std::move(removed).error());
            }
            // The entry was decided before it got this name; its marker has nothing left to announce.
            fs::path held = dir / (std::string(ENTRY_PREFIX) + item.name.substr(DONE_ENTRY_PREFIX.size()));
            if (auto marker = external_marker(held)) VESK_TRY(remove_marker(*marker));
            continue;
        }
        if (name.starts_with(BROKEN_ENTRY_PREFIX)) {
            VESK_ASSIGN(bool copied, release_broken(entry, item.name, root, device));
            if (copied) ++copies;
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
            // A released binding must finish every entry: wait for whoever holds it, for a while.
            auto locked = platform::flock_exclusive_within(file->get(), release_wait);
            if (!locked) {
                if (locked.error().kind() == ErrorKind::WouldBlock) return fail(ErrorKind::TimedOut, std::string(RELEASE_BUSY));
                return fail(std::move(locked).error());
            }
            VESK_ASSIGN(bool still, entry_exists(intent_path));
            if (!still) continue;
        } else {
            auto locked = platform::flock(file->get(), LOCK_EX | LOCK_NB);
            if (!locked) {
                if (locked.error().kind() == ErrorKind::WouldBlock) continue;
                return fail(std::move(locked).error());
            }
        }
        VESK_ASSIGN(std::string text, read_limited(file->get(), INTENT_LIMIT, intent_path));
        auto intent = Intent::parse(text);
        if (!intent) {
            // A record that cannot be read must not stop every later round: the entry is set
            // aside whole, body included, and reported once.
            fs::path aside = dir / (std::string(BROKEN_ENTRY_PREFIX) + item.name.substr(ENTRY_PREFIX.size()));
            VESK_TRY(settle::move_new_entry(entry, aside));
            VESK_TRY(sync_dir(dir));
            file->reset();
            // Its external marker stays: the body still waits for the release.
            std::string line = fmt::format("无法读取本地编辑保护记录，已原样保留在：{}\n", aside.native());
            (void)std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        Guard guard(entry, std::move(*intent), detached_marker_, external_marker(entry), file->release());
        VESK_ASSIGN(bool copied, std::move(guard).finish(root, device, linked));
        if (copied) ++copies;
    }
    VESK_TRY(drop_stale_markers(dir));
    return copies;
}

// An entry set aside unread is left alone while the binding is attached. Once it is released, its
// body is kept as a conflict copy in the folder's root (its own name is in the unreadable record)
// and the entry is completed like any other. True when a copy was made.
Result<bool> Store::release_broken(const fs::path& entry, const std::string& name, const commands::SyncRoot& root,
                                   std::string_view device) const {
    VESK_ASSIGN(bool detached, entry_exists(detached_marker_));
    if (!detached) return false;
    const fs::path intent_path = entry / std::string(INTENT_FILE);
    auto file = open_fd(intent_path, O_RDWR);
    if (!file) {
        if (file.error().kind() == ErrorKind::NotFound) return false;
        return fail(std::move(file).error());
    }
    auto locked = platform::flock_exclusive_within(file->get(), release_wait);
    if (!locked) {
        if (locked.error().kind() == ErrorKind::WouldBlock) return fail(ErrorKind::TimedOut, std::string(RELEASE_BUSY));
        return fail(std::move(locked).error());
    }
    VESK_ASSIGN(bool still, entry_exists(intent_path));
    if (!still) return false;
    // Nothing of the record is trusted: the body is kept whatever it is.
    Intent keep;
    keep.relative = std::string(BROKEN_BODY_NAME);
    keep.keep_original = true;
    Guard guard(entry, std::move(keep), detached_marker_, external_marker(held_name_of_broken(entry.parent_path(), name)),
                file->release());
    return std::move(guard).finish(root, device, nullptr);
}

// Removes the external markers of entries of `dir` that no longer exist and are not being made:
// what a crash between writing a marker and placing its entry, or between completing an entry and
// removing its marker, leaves behind.
Status Store::drop_stale_markers(const fs::path& dir) const {
    if (inside(state_dir_, dir)) return {};
    auto listed = list_dir(state_dir_);
    if (!listed) {
        if (listed.error().kind() == ErrorKind::NotFound) return {};
        return fail(std::move(listed).error());
    }
    for (const Listed& item : *listed) {
        if (item.is_dir || !item.name.starts_with(EXTERNAL_PREFIX)) continue;
        const fs::path marker = state_dir_ / item.name;
        auto fd = open_fd(marker, O_RDONLY | O_NOFOLLOW);
        if (!fd) continue;  // gone meanwhile, or not a file of ours
        VESK_ASSIGN(std::string text, read_limited(fd->get(), MARKER_LIMIT, marker));
        fd->reset();
        auto value = json::parse(text);
        if (!value || !value->is_string()) continue;
        const fs::path entry(value->get<std::string>());
        if (entry.parent_path() != dir) continue;
        auto own = external_marker(entry);
        if (!own || *own != marker) continue;
        const std::string entry_name = entry.filename().native();
        if (!entry_name.starts_with(ENTRY_PREFIX)) continue;
        VESK_ASSIGN(bool held, entry_exists(entry));
        if (held) continue;
        VESK_ASSIGN(bool set_aside,
                    entry_exists(dir / (std::string(BROKEN_ENTRY_PREFIX) + entry_name.substr(ENTRY_PREFIX.size()))));
        if (set_aside) continue;
        // Still being made: its creator holds the lock on the temporary entry's record.
        const fs::path creating = dir / (std::string(CREATING_PREFIX) + entry_name.substr(ENTRY_PREFIX.size()));
        bool in_progress = false;
        {
            auto record = open_fd(creating / std::string(INTENT_FILE), O_RDWR);
            if (record) {
                auto locked = platform::flock(record->get(), LOCK_EX | LOCK_NB);
                if (!locked) {
                    if (locked.error().kind() != ErrorKind::WouldBlock) return fail(std::move(locked).error());
                    in_progress = true;
                }
            }
        }  // a lock taken here goes again at once
        if (in_progress) continue;
        VESK_ASSIGN(bool placed, entry_exists(entry));
        if (placed) continue;
        VESK_TRY(remove_marker(marker));
    }
    return {};
}

Result<std::uint64_t> Store::detach(const commands::SyncRoot& root, std::string_view device) const {
    VESK_TRY(root.check());
    bool existed = false;
    VESK_TRY(create_marker(detached_marker_, {}, existed));
    return recover(root, device, nullptr);
}

}  // namespace vesk::open_edits
