/*
 * Turns one session's activity files into a snapshot record, and that record into short display
 * texts. Bytes pass through a size-limited reader into a JSON decoder that accepts or refuses the
 * object as a whole; a snapshot must then pass a counter test, or an empty one carrying just the
 * last success time takes its place. A separate thread loads the list of held files once, compares
 * their metadata at intervals and posts one callback to the main thread on the first difference.
 * That thread and its owner share a small block with a cancel flag, a finished flag and a
 * condition variable. The formatters at the end work on an already decoded record and read no
 * files.
 */
#include "SyncActivity.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QString>
#include <QStringDecoder>
#include <QUuid>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the session ----

namespace ActivitySession {

namespace {
// Both values are made together, so whichever accessor runs first fixes the identifier and the
// launch time.
struct Values {
    std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    std::chrono::system_clock::time_point launch = std::chrono::system_clock::now();
};
const Values& values() {
    // A function-local static is initialised once even when several threads arrive together, so
    // all callers see the same pair, and the reference returned by id() stays valid while the
    // process runs.
    static const Values v;
    return v;
}
}  // namespace

const std::string& id() { return values().id; }
std::chrono::system_clock::time_point launch() { return values().launch; }

}  // namespace ActivitySession

// ---- decoding ----

namespace {

// Reading one field: a value of the field's type, none for an absent optional, or a refusal.
class Fields {
public:
    // Keeps a reference, not a copy, so the JSON object must outlive the reader.
    explicit Fields(const json& object) : object_(object) {}

    // Has no general body: each field type needs its own specialization below. A specialization
    // must stand before the first code that uses it, which is why the numbers and strings come
    // ahead of the records built from them.
    template <typename T>
    static std::optional<T> as(const json& v);

    // Stays false after the first refusal, so a decoder can read all its fields in a row and test
    // once at the end.
    bool ok() const { return ok_; }

    // A null counts as missing here. On refusal the target keeps its default and reading goes on,
    // but the caller is expected to drop the whole record once ok() is false.
    template <typename T>
    void required(const char* key, T& out) {
        const json* v = find(key);
        if (!v || v->is_null()) {
            ok_ = false;
            return;
        }
        if (auto got = as<T>(*v)) out = std::move(*got);
        else ok_ = false;
    }
    // An absent key or null leaves the target empty and is no error. A value of the wrong type
    // still refuses the whole object: "files": "12" makes the snapshot undecodable rather than
    // merely leaving files empty.
    template <typename T>
    void optional(const char* key, std::optional<T>& out) {
        const json* v = find(key);
        if (!v || v->is_null()) return;
        if (auto got = as<T>(*v)) out = std::move(*got);
        else ok_ = false;
    }

private:
    const json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    const json& object_;
    bool ok_ = true;
};

// An integral value of a JSON number: integers as they are, reals only when they have no fraction.
std::optional<double> integral(const json& v) {
    // Whole numbers are handled by the callers before they come here. A number written as 3.0
    // passes as 3, while 3.5 is refused rather than rounded.
    if (!v.is_number_float()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return d;
}

template <>
std::optional<std::uint64_t> Fields::as<std::uint64_t>(const json& v) {
    // The library stores non-negative whole numbers as unsigned and also reports those as
    // integers, so this test has to come first; otherwise values above the signed maximum would be
    // read through a signed type.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    // The upper bound is 2^64 and is exclusive: the largest 64-bit value has no exact double, and
    // casting a double at or above 2^64 is undefined.
    if (auto d = integral(v); d && *d >= 0 && *d < 18446744073709551616.0) return static_cast<std::uint64_t>(*d);
    return std::nullopt;
}

template <>
std::optional<std::int64_t> Fields::as<std::int64_t>(const json& v) {
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        // Tested before the cast, because a larger value would otherwise turn negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // The range is -2^63 inclusive to 2^63 exclusive. The lower end is exactly representable in
    // both types, whereas 2^63 itself no longer fits the signed one.
    if (auto d = integral(v); d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
        return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

template <>
std::optional<double> Fields::as<double>(const json& v) {
    // Accepts whole numbers as well as reals, so a time written as 1700000000 decodes like
    // 1700000000.0.
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

template <>
std::optional<std::string> Fields::as<std::string>(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Nested records follow the same rule as the snapshot: one bad field refuses the record, and
// through optional() that refuses the snapshot holding it.
template <>
std::optional<SyncActivity::WebQueue> Fields::as<SyncActivity::WebQueue>(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Fields f(v);
    SyncActivity::WebQueue q;
    f.required("state", q.state);
    f.required("jobs", q.jobs);
    f.required("at", q.at);
    if (!f.ok()) return std::nullopt;
    return q;
}

template <>
std::optional<SyncActivity::LocalCheck> Fields::as<SyncActivity::LocalCheck>(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Fields f(v);
    SyncActivity::LocalCheck c;
    f.required("checked_files", c.checked_files);
    f.required("checked_bytes", c.checked_bytes);
    f.required("cached_files", c.cached_files);
    f.required("cached_bytes", c.cached_bytes);
    if (!f.ok()) return std::nullopt;
    return c;
}

template <>
std::optional<SyncActivity::HeldFile> Fields::as<SyncActivity::HeldFile>(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Fields f(v);
    SyncActivity::HeldFile h;
    f.required("path", h.path);
    f.required("size", h.size);
    f.required("modified_ns", h.modified_ns);
    // Optional because a list may lack it; held_file_changed then leaves the status-change time
    // out of the comparison.
    f.optional("changed_ns", h.changed_ns);
    if (!f.ok()) return std::nullopt;
    return h;
}

// Reads at most `limit + 1` bytes; none when the file cannot be read, is empty or is longer than
// `limit`.
std::optional<std::string> bounded_read(const fs::path& file, std::size_t limit) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    // Asks for one byte more than allowed, so a file of exactly limit bytes can be told from a
    // longer one without asking for its size. With a limit of 4096 the buffer is 4097 bytes from
    // the start; with 1 MiB it starts at 64 KiB and doubles, the last step being capped at
    // 1048577.
    out.resize(std::min<std::size_t>(limit + 1, 64 * 1024));
    std::size_t got = 0;
    bool failed = false;
    while (got < limit + 1) {
        if (got == out.size()) out.resize(std::min(limit + 1, out.size() * 2));
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same position is tried again.
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Reaching limit + 1 bytes proves the file is too long, and its content is dropped instead of
    // being cut short.
    if (failed || got == 0 || got > limit) return std::nullopt;
    out.resize(got);
    return out;
}

// Seconds since 1970 from the text of "last-success": the whole trimmed text a decimal number.
std::optional<double> last_success_of(const std::string& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(QByteArray::fromStdString(bytes));
    // Invalid UTF-8 refuses the text instead of letting replacement characters through.
    if (utf8.hasError()) return std::nullopt;
    std::string trimmed = text.trimmed().toStdString();
    std::string_view s = trimmed;
    // from_chars takes a leading minus but no plus, so the plus is removed by hand.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The number must use up the whole text: "12.5" gives 12.5, while "12.5 s" stops at the space
    // and is refused.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Computes in unsigned arithmetic because a far-off file time can exceed the 64-bit range, and
// signed overflow would be undefined. Ordinary times are unaffected: 2 s and 5 ns give 2000000005.
// The result is compared just for equality, so a wrapped value still serves.
std::int64_t wrapping_ns(const timespec& t) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL +
                                     static_cast<std::uint64_t>(t.tv_nsec));
}

// Whether a held file changed since the list was written (gone counts as changed).
bool held_file_changed(const SyncActivity::HeldFile& held) {
    struct stat st{};
    // lstat looks at a symbolic link itself, not at its target. Any error, such as a directory
    // that can no longer be searched, counts as a change too.
    if (::lstat(held.path.c_str(), &st) != 0) return true;
    if (static_cast<std::int64_t>(st.st_size) != held.size) return true;
    if (wrapping_ns(st.st_mtim) != held.modified_ns) return true;
    if (held.changed_ns && wrapping_ns(st.st_ctim) != *held.changed_ns) return true;
    return false;
}

}  // namespace

// Parses without exceptions; malformed text comes back as a discarded value. Fields are checked
// one by one for presence and type, but not against each other: read() does the comparison of the
// counters, so a direct caller gets a record whose totals may disagree.
std::optional<SyncActivity> SyncActivity::decode(std::string_view text) {
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    Fields f(object);
    SyncActivity a;
    f.required("attempts", a.attempts);
    f.required("successes", a.successes);
    f.required("failures", a.failures);
    f.required("uploaded", a.uploaded);
    f.required("downloaded", a.downloaded);
    f.optional("retried_reads", a.retried_reads);
    f.optional("catalog_retries", a.catalog_retries);
    f.optional("priority_commits", a.priority_commits);
    f.optional("incoming_during_upload", a.incoming_during_upload);
    f.optional("catalog_upload_pages", a.catalog_upload_pages);
    f.optional("catalog_upload_bytes", a.catalog_upload_bytes);
    f.optional("catalog_download_pages", a.catalog_download_pages);
    f.optional("catalog_download_bytes", a.catalog_download_bytes);
    f.optional("web_queue", a.web_queue);
    f.optional("moved_directories", a.moved_directories);
    f.optional("files_in_moved_directories", a.files_in_moved_directories);
    f.optional("reused_upload_scan_bytes", a.reused_upload_scan_bytes);
    f.optional("local_rechecks", a.local_rechecks);
    f.optional("local_aliases", a.local_aliases);
    f.optional("pending_editors", a.pending_editors);
    f.optional("editor_full_checks", a.editor_full_checks);
    f.optional("editor_reused_checks", a.editor_reused_checks);
    f.optional("reused_prior_bytes", a.reused_prior_bytes);
    f.optional("last_local_check", a.last_local_check);
    f.required("reused", a.reused);
    f.required("conflicts", a.conflicts);
    f.optional("files", a.files);
    f.optional("folders", a.folders);
    f.optional("last_success", a.last_success);
    f.optional("last_duration_ms", a.last_duration_ms);
    f.required("phase", a.phase);
    f.optional("last_failure", a.last_failure);
    f.optional("completed_files", a.completed_files);
    f.optional("expected_files", a.expected_files);
    f.optional("failure_phase", a.failure_phase);
    f.optional("last_uploaded", a.last_uploaded);
    f.optional("last_downloaded", a.last_downloaded);
    f.optional("sampled_at", a.sampled_at);
    f.optional("upload_per_s", a.upload_per_s);
    f.optional("download_per_s", a.download_per_s);
    if (!f.ok()) return std::nullopt;
    return a;
}

std::optional<std::string> SyncActivity::smallFile(const fs::path& file) { return bounded_read(file, smallFileLimit); }

// Tries the session file first and falls through to the same fallback whether that file was
// absent, too long, undecodable or inconsistent; the caller cannot tell these cases apart. The
// fallback has zero counters and an empty phase.
SyncActivity SyncActivity::read(const fs::path& stateDirectory, const std::string& session) {
    const fs::path dir = directory(stateDirectory);
    if (auto bytes = smallFile(dir / (session + ".json"))) {
        if (auto snapshot = decode(*bytes)) {
            // Successes and failures together may not exceed attempts. The first test must come
            // first, since it keeps the unsigned subtraction from wrapping, and subtracting avoids
            // a sum that could overflow. With 5 attempts and 3 successes, 2 failures pass and 3
            // are refused. A sum below attempts is accepted.
            if (snapshot->successes <= snapshot->attempts &&
                snapshot->failures <= snapshot->attempts - snapshot->successes)
                return *snapshot;
        }
    }
    SyncActivity fallback;
    if (auto text = smallFile(dir / "last-success")) fallback.last_success = last_success_of(*text);
    return fallback;
}

// An empty array gives an empty list, which differs from none, though the watch ends on either.
std::optional<std::vector<SyncActivity::HeldFile>> SyncActivity::openEdits(const fs::path& file) {
    auto bytes = bounded_read(file, openEditsLimit);
    if (!bytes) return std::nullopt;
    json list = json::parse(*bytes, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    std::vector<HeldFile> out;
    out.reserve(list.size());
    for (const json& item : list) {
        auto held = Fields::as<HeldFile>(item);
        // One undecodable entry discards the whole list, so the watch does not run on part of it.
        if (!held) return std::nullopt;
        out.push_back(std::move(*held));
    }
    return out;
}

// ---- the open-edits watch ----

OpenEditsWatch::~OpenEditsWatch() {
    // Cancelling first wakes a sleeping thread, so the join waits at most for the file work in
    // progress and not for the rest of the interval. The thread posts its callback without waiting
    // for it, so the join does not depend on the main thread's event loop.
    cancel();
    if (thread_.joinable()) thread_.join();
}

void OpenEditsWatch::cancel() {
    {
        // The flag is set under the mutex so that the change cannot fall between the thread's test
        // of it and its going to sleep. Without the lock that wake-up could be missed and a full
        // interval would pass. Calling this again does no harm.
        std::lock_guard lock(shared_->mutex);
        shared_->cancelled = true;
    }
    shared_->wake.notify_all();
}

// Returns at once; the list is loaded on the new thread. It is loaded once, so a list written
// later needs a new watch. After a change the thread posts the callback and ends, which is why one
// watch calls at most once.
std::unique_ptr<OpenEditsWatch> SyncActivity::watchOpenEdits(const fs::path& stateDirectory, const std::string& session,
                                                             std::function<void()> changed,
                                                             std::chrono::milliseconds interval) {
    // The constructor is private and open to this struct as a friend, so make_unique could not
    // reach it.
    std::unique_ptr<OpenEditsWatch> watch(new OpenEditsWatch());
    const fs::path file = directory(stateDirectory) / (session + ".open-edits");
    // Captures the shared block by owning pointer, not the watch object, so the flags stay alive
    // for this thread and for a callback still in the queue after the watch is destroyed.
    watch->thread_ = std::thread([shared = watch->shared_, file, changed = std::move(changed), interval] {
        // Sets the finished flag on every return path below. After a detected change it can
        // already be true while the callback is still waiting in the main thread's queue.
        struct Finish {
            OpenEditsWatch::Shared& s;
            ~Finish() { s.finished = true; }
        } finish{*shared};
        // A background watch: this thread yields to the app's other work (utility priority).
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        auto list = openEdits(file);
        if (!list || list->empty()) return;
        // The first pass runs before any waiting, so a file that changed between the writing of
        // the list and the start of the watch is reported without delay.
        for (;;) {
            if (shared->cancelled) return;
            bool any = false;
            for (const HeldFile& held : *list)
                if (held_file_changed(held)) {
                    any = true;
                    break;
                }
            if (any) break;
            // The mutex is held for the wait alone, and the metadata pass runs without it, so
            // cancel() is not blocked by slow file access. The wait yields true when cancelled and
            // false when the interval ran out, which starts the next pass.
            std::unique_lock lock(shared->mutex);
            if (shared->wake.wait_for(lock, interval, [&] { return shared->cancelled.load(); })) return;
        }
        if (shared->cancelled) return;
        QObject* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [shared, changed] {
                // Tested again on the main thread, because cancellation may come after the call
                // was queued. As cancel() and this test then run on the same thread, no call can
                // follow a cancel() made there.
                if (!shared->cancelled) changed();
            },
            Qt::QueuedConnection);
    });
    return watch;
}

// ---- formatters and derived values ----

std::string SyncActivity::bytes(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // The unit stops at the last entry, so larger amounts just grow in number: 2^50 bytes show as
    // "1024.00 TiB". Exactly 1048576 bytes become 1024.0 KiB, then "1.00 MiB".
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, units[unit]);
}

// Also decides whether speed() shows anything, so adding a phase here makes a rate visible during
// it.
std::optional<std::string> SyncActivity::phaseLabel(std::string_view phase) {
    if (phase == "check") return "核对文件清单";
    if (phase == "upload") return "上传变更";
    if (phase == "download") return "接收云端变更";
    if (phase == "publish") return "确认云端目录";
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> SyncActivity::fileProgress() const {
    if (phase != "upload" && phase != "download") return std::nullopt;
    if (!expected_files || *expected_files <= 0 || !completed_files) return std::nullopt;
    // Compared as unsigned so that one test covers two cases: expected is known to be positive
    // here, and a negative completed count turns into a huge number and is refused. 0 of 5 and 5
    // of 5 both pass.
    if (static_cast<std::uint64_t>(*completed_files) > static_cast<std::uint64_t>(*expected_files)) return std::nullopt;
    return std::pair{*completed_files, *expected_files};
}

std::optional<std::string> SyncActivity::speed(std::optional<std::uint64_t> rate, double now) const {
    if (!phaseLabel(phase) || !sampled_at || !rate || *rate == 0) return std::nullopt;
    const double age = now - *sampled_at;
    // Written as a negated range so that a NaN age is refused too. With a sample taken at 97.5, a
    // now of 100 gives an age of 2.5 and shows the rate; 101 gives 3.5 and shows none. A sample
    // from the future is refused as well.
    if (!(age >= 0.0 && age <= 3.0)) return std::nullopt;
    return bytes(*rate) + "/秒";
}

std::optional<std::string> SyncActivity::confirmedCatalog() const {
    // All four counters must be present, since a partly recorded set would show made-up zeros.
    // Pages alone decide whether there is something to show; the byte counts are not consulted.
    if (!catalog_upload_pages || !catalog_upload_bytes || !catalog_download_pages || !catalog_download_bytes)
        return std::nullopt;
    if (*catalog_upload_pages == 0 && *catalog_download_pages == 0) return std::nullopt;
    return "↑ " + std::to_string(*catalog_upload_pages) + " 页 · " + bytes(*catalog_upload_bytes) + "\u3000" + "↓ " +
           std::to_string(*catalog_download_pages) + " 页 · " + bytes(*catalog_download_bytes);
}

// The batch count appears for the pending and waiting states only. An unknown state gives none,
// and diagnosticText then omits the line.
std::optional<std::string> SyncActivity::WebQueue::description(const QLocale& locale) const {
    std::string prefix;
    if (state == "idle") prefix = "无待写入";
    else if (state == "pending") prefix = "待写入 " + std::to_string(jobs) + " 批";
    else if (state == "waiting") prefix = "等待原文件夹恢复 · " + std::to_string(jobs) + " 批";
    else if (state == "checking") prefix = "等待核对";
    else return std::nullopt;
    return prefix + " · " + localTime(at, locale);
}

namespace {
// Whole milliseconds since 1970, held within the years a date can show (a snapshot may carry any
// number).
qint64 clampedMs(double seconds) {
    constexpr double limit = 8.0e15;  // about 250,000 years
    const double ms = std::floor(seconds * 1000.0);
    // The negated comparison also catches NaN, which ends up at the lower limit instead of
    // reaching the cast.
    if (!(ms > -limit)) return static_cast<qint64>(-limit);
    if (!(ms < limit)) return static_cast<qint64>(limit);
    return static_cast<qint64>(ms);
}
}  // namespace

std::string SyncActivity::localTime(double seconds, const QLocale& locale) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(clampedMs(seconds)).toLocalTime();
    return locale.toString(when, QLocale::ShortFormat).toStdString();
}

std::string SyncActivity::isoTime(double seconds) {
    // Drops the fraction before converting: 1.9 gives second 1 and -0.5 gives the last second of
    // 1969. The UTC setting is what makes the text end in Z.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(clampedMs(std::floor(seconds)), Qt::UTC);
    return when.toString(Qt::ISODate).toStdString();
}

// Builds the lines in a fixed order and joins them at the end. Basic counters are always listed,
// with a dash when absent; the rarer ones are listed only when present and not zero, so the number
// of lines varies between snapshots.
std::string SyncActivity::diagnosticText(std::string_view platform, std::string_view version, bool syncing,
                                         std::chrono::system_clock::time_point now) const {
    const auto number = [](std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : std::string("—"); };
    const auto signedNumber = [](std::optional<std::int64_t> n) { return n ? std::to_string(*n) : std::string("—"); };
    // Zero is treated like absent. The lines below dereference their counter directly and rely on
    // this test having passed.
    const auto shown = [](std::optional<std::uint64_t> n) { return n && *n != 0; };
    const double nowSeconds =
        std::chrono::duration<double>(now.time_since_epoch()).count();

    std::string state;
    // The recorded phase is worded only while syncing; a phase without a label then reads "同步中".
    // When idle, the phase matters just for telling a failure from waiting.
    if (syncing) state = phaseLabel(phase).value_or("同步中");
    else state = phase == "failed" ? "上次失败" : "等待下次同步";

    std::vector<std::string> lines;
    lines.push_back(fmt::format("Orvane · {} · {}", platform, version));
    lines.push_back("记录于 " + isoTime(nowSeconds) + " · " + state);
    lines.push_back("上次成功 " + (last_success ? isoTime(*last_success) : std::string("无记录")) + " · 最近失败 " +
                    (last_failure ? isoTime(*last_failure) : std::string("无记录")));
    lines.push_back(fmt::format("本次启动上传 {} B · 下载 {} B", uploaded, downloaded));
    lines.push_back(fmt::format("同步 {} 次 · 成功 {} · 失败 {}", attempts, successes, failures));
    lines.push_back("最近扫描 " + signedNumber(files) + " 个文件 · " + signedNumber(folders) + " 个子文件夹");
    lines.push_back(fmt::format("本地复用 {} 个文件 · 已保留冲突副本 {} 份", reused, conflicts));
    lines.push_back("下载断线重试 " + number(retried_reads) + " 次");
    lines.push_back("下载复用旧版正文 " + number(reused_prior_bytes) + " B");
    lines.push_back("本机同名映射 " + number(local_aliases) + " 项");
    if (shown(catalog_retries)) lines.push_back(fmt::format("云端目录变化后重新核对 {} 次", *catalog_retries));
    if (auto catalog = confirmedCatalog()) lines.push_back("已校验的目录清单 " + *catalog);
    if (web_queue)
        if (auto queue = web_queue->description()) lines.push_back("网页目录最近回执 " + *queue);
    if (shown(priority_commits)) lines.push_back(fmt::format("上传期间先同步名称 {} 批", *priority_commits));
    if (shown(incoming_during_upload))
        lines.push_back(fmt::format("上传期间核对云端新版本 {} 批", *incoming_during_upload));
    // The file count must be recorded but may be zero, because moving an empty folder is still a
    // move.
    if (shown(moved_directories) && files_in_moved_directories)
        lines.push_back(fmt::format("本机整夹移动 {} 次 · 随目录移动 {} 个文件", *moved_directories,
                                    *files_in_moved_directories));
    if (shown(reused_upload_scan_bytes))
        lines.push_back("重新核对时复用大文件摘要 " + bytes(*reused_upload_scan_bytes));
    if (shown(local_rechecks)) lines.push_back(fmt::format("本地操作后重新核对 {} 次", *local_rechecks));
    if (shown(pending_editors)) lines.push_back(fmt::format("等待编辑器保存或关闭 {} 个文件", *pending_editors));
    // One non-zero counter is enough for the line, and the other then shows its value or 0: 2 full
    // checks with no reuse recorded read as 2 and 0.
    if (shown(editor_full_checks) || shown(editor_reused_checks))
        lines.push_back(fmt::format("编辑期间完整校验 {} 次 · 复用 {} 次", editor_full_checks.value_or(0),
                                    editor_reused_checks.value_or(0)));
    if (last_local_check) {
        lines.push_back(fmt::format("最近核对读取正文 {} 个文件 · {} B", last_local_check->checked_files,
                                    last_local_check->checked_bytes));
        lines.push_back(fmt::format("最近复用校验结果 {} 个文件 · {} B", last_local_check->cached_files,
                                    last_local_check->cached_bytes));
    }
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

}  // namespace orvane
