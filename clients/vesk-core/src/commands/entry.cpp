// The doorway of a folder sync: option readers, the state directory, the anchor store, the ignore
// rules of a round, phase lines and the two entry points.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "activity.h"
#include "commands.h"
#include "commands/activity_run.h"
#include "commands/console.h"
#include "commands/ebb_pass.h"
#include "commands/open_edits.h"
#include "platform/dir_handle.h"
#include "text.h"
#include "transfer.h"
#include "listing_flags.h"

namespace vesk::commands {

namespace fs = std::filesystem;

// ---- option readers ----

Error cli_err(const char* text) { return Error(ErrorKind::InvalidInput, std::string(text)); }
Error cli_err(std::string_view text) { return Error(ErrorKind::InvalidInput, std::string(text)); }
Error cli_err(std::string text) { return Error(ErrorKind::InvalidInput, std::move(text)); }

const std::string* option(const SyncOptions& options, std::string_view key) {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

bool has_option(const SyncOptions& options, std::string_view key) { return options.find(key) != options.end(); }

Result<std::string> req(const SyncOptions& options, std::string_view key) {
    const std::string* value = option(options, key);
    if (!value || value->empty()) return fail(missing_option(key));
    return *value;
}

Status crypto_from_opts(const SyncOptions& options) { return RoundSettings::parse(options).refuse_encryption(); }

// ---- text ----

std::string lossy_utf8(std::string_view bytes) { return transfer::utf8_lossy(bytes); }

// ---- state directory ----

namespace {


fs::path from_components(const std::vector<std::string>& comps, std::size_t count) {
    fs::path out;
    for (std::size_t i = 0; i < count; ++i) out /= comps[i];
    return out;
}

bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != path[i]) return false;
    return true;
}

}  // namespace

Result<fs::path> resolved_location(const fs::path& path) {
    std::vector<std::string> missing;  // the one furthest from the root first
    fs::path current = path;
    for (;;) {
        std::error_code ec;
        fs::path canonical = fs::canonical(current, ec);
        if (!ec) {
            auto meta = platform::stat(canonical);
            if (!meta) return fail(std::move(meta).error());
            if (!meta->is_dir()) return fail(cli_err(fmt::format("不是目录：{}", canonical.native())));
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
            return canonical;
        }
        Error error = Error::from_errno(ec.value(), current.native());
        if (ec.value() != ENOENT) return fail(std::move(error));
        auto own = platform::lstat(current);
        if (own) return fail(std::move(error));  // exists, as a dangling link for example
        if (own.error().kind() != ErrorKind::NotFound) return fail(std::move(own).error());
        std::vector<std::string> comps = path_components(current);
        if (comps.empty()) return fail(std::move(error));
        const std::string& name = comps.back();
        if (name == "/" || name == "." || name == "..") return fail(std::move(error));
        missing.push_back(name);
        current = from_components(comps, comps.size() - 1);
    }
}

Result<fs::path> meta_dir(const fs::path& folder, const RoundSettings& settings) {
    const std::optional<std::string>& value = settings.state_dir;
    if (!value) return folder / ".vesk";
    fs::path state(*value);
    bool dotdot = false;
    for (const auto& c : path_components(state))
        if (c == "..") dotdot = true;
    if (!state.is_absolute() || dotdot) return fail(cli_err("--state-dir 必须是没有 .. 的绝对路径"));
    fs::path absolute = folder;
    if (!absolute.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return fail(Error::from_errno(ec.value(), "current directory"));
        absolute = cwd / folder;
    }
    VESK_ASSIGN(fs::path resolved_folder, resolved_location(absolute));
    VESK_ASSIGN(fs::path resolved_state, resolved_location(state));
    auto a = path_components(resolved_folder);
    auto b = path_components(resolved_state);
    if (is_prefix(a, b) || is_prefix(b, a)) return fail(cli_err("--state-dir 与同步文件夹不能重叠"));
    return resolved_state;
}

Status create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    if (dir.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    auto made = [&]() -> int {
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        int err = errno;
        if (err == EEXIST) {
            auto meta = platform::stat(dir);
            if (meta && meta->is_dir()) return 0;
        }
        return err;
    };
    int err = made();
    if (err == 0) return {};
    if (err != ENOENT) return fail_errno(err, dir.native());
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return fail_errno(err, dir.native());
    VESK_TRY(create_private_dirs(parent));
    err = made();
    if (err != 0) return fail_errno(err, dir.native());
    return {};
}

namespace {

// The state directory holds the agreed tree, the catalog and copies of user files: nobody but
// its user may look into it. One made by an earlier version (mode 0755) is the user's own and is
// closed to everyone else here, rather than refused; one that belongs to anybody else is refused.
Status keep_state_dir_private(const platform::DirHandle& dir) {
    VESK_ASSIGN(platform::FileMeta meta, dir.meta());
    if (meta.uid != ::geteuid())
        return fail(ErrorKind::PermissionDenied, fmt::format(fmt::runtime(STATE_DIR_NOT_PRIVATE), dir.path().native()));
    if ((meta.mode & 077) == 0) return {};
    if (::fchmod(dir.fd(), static_cast<mode_t>(meta.mode & 0700)) != 0) return fail_errno(errno, dir.path().native());
    return {};
}

}  // namespace

Result<anchor::Anchor> open_sync_anchor(const fs::path& state_dir, const RoundSettings& settings) {
    fs::path store = state_dir / std::string(anchor::FILE_NAME);
    if (settings.require_existing_state) {
        auto meta = platform::lstat(store);
        if (!meta || !meta->is_file()) return fail(cli_err("本地同步索引缺失，请从 App 重新选择空文件夹"));
        return anchor::Anchor::open_existing(store);
    }
    // The state directory keeps copies of user files: private to the user.
    VESK_TRY(create_private_dirs(state_dir));
    return anchor::Anchor::open(store);
}

// ---- ignore rules ----

namespace {

Result<std::string> read_text_file(const fs::path& path) {
    VESK_ASSIGN(io::FdReader reader, io::FdReader::open(path.c_str()));
    std::string text;
    char buf[65536];
    for (;;) {
        auto n = reader.read(std::span<char>(buf, sizeof buf));
        if (!n) {
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return fail(std::move(n).error());
        }
        if (*n == 0) break;
        text.append(buf, *n);
    }
    if (!text::valid_utf8(text))
        return fail(ErrorKind::InvalidData, fmt::format("忽略规则文件不是有效的 UTF-8 文本：{}", path.native()));
    return text;
}

}  // namespace

Result<std::string> ignore_rule_text(const RoundSettings& settings) {
    const std::string& name = settings.ignore_preset;
    std::string text;
    if (name == "smart") {
        text = SMART_PRESET;
    } else if (name != "off" && name != "none") {
        return fail(cli_err(fmt::format("未知 --ignore-preset：{}（可用 smart / off）", name)));
    }
    if (settings.ignore_file) {
        text += '\n';
        VESK_ASSIGN(std::string extra, read_text_file(*settings.ignore_file));
        text += extra;
    }
    if (settings.mobile_selected_folder) text += MOBILE_FOLDER_RULES;
    return text;
}

Result<ignore::Rules> build_ignore_rules(const RoundSettings& settings) {
    VESK_ASSIGN(std::string text, ignore_rule_text(settings));
    return ignore::Rules::parse(text);
}

bool supports_current_attempts(const listing::ListingView& listing) {
    return ListingFlags::of(listing).attempts;
}

// ---- phase lines ----

std::string phase_line(std::string_view phase, std::string_view detail) {
    return fmt::format("[PHASE] {} {}\n", phase, detail);
}

void emit_phase(std::string_view phase, std::string_view detail) {
    if (activity::PARALLEL_RECEIVE) return;
    try {
        emit_phase_lines(phase, phase_line(phase, detail));
    } catch (...) {
        // A phase line is advisory; nothing about it may stop the round.
    }
}

void emit_phase_lines(std::string_view phase, std::string_view lines) {
    if (activity::PARALLEL_RECEIVE) return;
    activity::phase(phase);
    print_stdout(lines);
}

// ---- editor release ----

Result<std::uint64_t> detach_local_editors(const SyncOptions& options) {
    const RoundSettings settings = RoundSettings::parse(options);
    VESK_ASSIGN(std::string local, settings.require_local());
    if (!settings.state_dir || settings.state_dir->empty()) return fail(missing_option("state-dir"));
    std::string state_dir = *settings.state_dir;
    if (!settings.root_identity || settings.root_identity->empty()) return fail(missing_option("root-identity"));
    for (const std::string* path : {&local, &state_dir}) {
        auto meta = platform::lstat(*path);
        if (!meta) return fail(std::move(meta).error());
        if (!meta->is_dir()) return fail(cli_err("原同步目录或客户端记录已更换"));
    }
    VESK_ASSIGN(SyncRoot root, SyncRoot::open(settings));
    {
        VESK_ASSIGN(platform::DirHandle state, platform::DirHandle::open(state_dir));
        VESK_TRY(keep_state_dir_private(state));
    }
    VESK_TRY(settings.require_remote());
    const Remote& remote = settings.remote;
    VESK_ASSIGN(open_edits::Store store,
                open_edits::Store::create(state_dir, root, remote.server, remote.user, remote.channel));
    return store.detach(root, settings.device);
}

Result<bool> has_pending_local_editors(const fs::path& state_dir) { return open_edits::outstanding(state_dir); }

// ---- one round at a time ----

namespace {

bool is_directory(const fs::path& path, bool follow) {
    auto meta = follow ? platform::stat(path) : platform::lstat(path);
    return meta && meta->is_dir();
}

// Whether the round may make its state directory. A folder that is not there is refused by the
// round's opening of it, and nothing may be made for it before: not its state directory, nor the
// folder itself around the default one.
bool may_make_state_dir(const RoundSettings& settings) {
    const std::optional<std::string>& local = settings.local;
    return local && !local->empty() && is_directory(*local, true);
}

// The round's hold on its state directory: an exclusive lock on the directory itself, taken
// without waiting and released when the round ends or its process dies. Two rounds of one binding
// would otherwise read the same agreed state and upload the same bodies side by side. None when
// the options name no usable state directory: the round then fails on that by itself.
Result<std::optional<platform::DirHandle>> hold_state_dir(const RoundSettings& settings) {
    const std::optional<std::string>& local = settings.local;
    if (!local || local->empty()) return std::nullopt;
    auto dir = meta_dir(*local, settings);
    if (!dir) return std::nullopt;
    if (settings.require_existing_state || !may_make_state_dir(settings)) {
        // Nothing is created for a binding that must exist already, nor for a missing folder.
        if (!is_directory(*dir, false)) return std::nullopt;
    } else {
        VESK_TRY(create_private_dirs(*dir));
    }
    VESK_ASSIGN(platform::DirHandle handle, platform::DirHandle::open(*dir));
    VESK_TRY(keep_state_dir_private(handle));
    if (auto locked = platform::flock(handle.fd(), LOCK_EX | LOCK_NB); !locked) {
        if (locked.error().kind() == ErrorKind::WouldBlock)
            return fail(ErrorKind::ResourceBusy, std::string(ROUND_ALREADY_RUNNING));
        // A volume that keeps no locks at all must not stop every round: it runs unguarded.
        auto os = locked.error().raw_os_error();
        if (!(os && (*os == ENOLCK || *os == EINVAL || *os == ENOTSUP || *os == EOPNOTSUPP)))
            return fail(std::move(locked).error());
        return std::optional<platform::DirHandle>();
    }
    // Whatever a round that ended without cleaning up left in the staging folder is nobody's now.
    clear_staged_leftovers(*dir / std::string(STAGED_DOWNLOADS));
    return std::optional<platform::DirHandle>(std::move(handle));
}

}  // namespace

// ---- entry points ----

namespace {

// The recorded round of parsed settings.
Status recorded_round(RoundContext round, const RoundReconcile& reconcile) {
    const RoundSettings& settings = round.settings;
    std::optional<std::string> session = settings.activity_session;
    if (!session) {
        if (const char* env = std::getenv("ORV_ACTIVITY_SESSION"))
            if (text::valid_utf8(env)) session = std::string(env);
    }
    std::optional<fs::path> state_dir;
    if (session && settings.state_dir && settings.local) {
        // A refused state directory only turns recording off; the reconcile meets the same
        // refusal and fails the round with it.
        auto dir = meta_dir(*settings.local, settings);
        if (dir && (may_make_state_dir(settings) || is_directory(*dir, false))) state_dir = std::move(*dir);
    }
    VESK_ASSIGN(std::optional<platform::DirHandle> held, hold_state_dir(settings));
    return activity::run(state_dir, session, round, reconcile);
}

}  // namespace

Status sync_selected_mobile_folder(const SyncOptions& options, std::string_view password, Flag cancel) {
    return sync_selected_mobile_folder(options, password, std::move(cancel), activity::default_reconcile());
}

Status sync_selected_mobile_folder(const SyncOptions& options, std::string_view password, Flag cancel,
                                   const RoundReconcile& reconcile) {
    RoundContext round{RoundSettings::parse(options), std::string(password), std::move(cancel)};
    VESK_TRY(round.settings.refuse_encryption());
    return recorded_round(std::move(round), reconcile);
}

Status sync_with_password(const SyncOptions& options, std::string_view password, Flag cancel) {
    return sync_with_password(options, password, std::move(cancel), activity::default_reconcile());
}

Status sync_with_password(const SyncOptions& options, std::string_view password, Flag cancel,
                          const RoundReconcile& reconcile) {
    return recorded_round(RoundContext{RoundSettings::parse(options), std::string(password), std::move(cancel)},
                          reconcile);
}

}  // namespace vesk::commands
