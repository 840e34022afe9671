/*
 * Keeps the running totals of a sync round in memory and writes them out as small files for the
 * app. A report passes a small change to `with_recorder` or `update`, which applies it under the
 * lock of the calling thread's recorder; `flush` then samples the rates and replaces the snapshot
 * file. `Body` feeds the transfer totals from the bytes read through it, while `NameActivity`
 * reaches a recorder it holds itself. `Recorder` takes no lock of its own, so once it is shared
 * its methods belong inside `LockedRecorder::with`. `finish` closes the round and makes the final
 * write.
 */
#include "activity.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "json.h"
#include "platform/platform.h"
#include "text.h"

namespace vesk::activity {

namespace detail {
// One flag per thread, not per recorder: while a change runs here, a report to a different
// recorder on the same thread is dropped too.
thread_local bool in_change = false;
}

thread_local std::shared_ptr<LockedRecorder> CURRENT;
thread_local bool PARALLEL_RECEIVE = false;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The room left is compared with `n` before adding, so the sum itself cannot wrap. With `counter`
// at U64_MAX - 1 and `n` = 3, U64_MAX - 3 is below the counter and the result stays at U64_MAX.
void add(std::uint64_t& counter, std::uint64_t n) {
    counter = counter > U64_MAX - n ? U64_MAX : counter + n;
}

// Used for totals against an earlier reading. Should the total be the smaller one, plain unsigned
// subtraction would wrap to a huge number.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ---- clocks ----

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

// A rate in bytes per second, rounded half away from zero and kept inside the unsigned range
// before the conversion (converting a double outside it is undefined).
std::uint64_t rate(std::uint64_t bytes, double seconds) {
    // The caller passes at least 0.25 seconds, so there is no division by zero. 1500 bytes in 0.25
    // seconds give 6000.
    double r = std::round(static_cast<double>(bytes) / seconds);
    if (!(r > 0.0)) return 0;  // also NaN
    // The literal is 2^64. U64_MAX has no exact double, so the limit is tested with `>=` against
    // the first value that no longer fits.
    if (r >= 18446744073709551616.0) return U64_MAX;
    return static_cast<std::uint64_t>(r);
}

// ---- encoding ----

json::Ordered optional_number(const std::optional<std::uint64_t>& v) {
    // An absent value becomes null, which keeps "not known" apart from a real 0 in the file.
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// The text and its count travel together, so that `finish` stores the number of records really
// listed and not the size of the map.
struct HeldList {
    std::string text;
    std::uint64_t listed = 0;
};

// The held-file list of the records that can be written. A path that is not valid UTF-8 cannot be
// carried by the JSON text; its record is left out rather than written under a mangled name.
HeldList encode_held_files(const HeldFiles& held) {
    HeldList out;
    json::Ordered list = json::Ordered::array();
    // The map iterates in `PathOrder`, so the same set of held files gives the records in the same
    // order.
    for (const auto& [key, record] : held) {
        if (!text::valid_utf8(record.path)) continue;
        json::Ordered o = json::Ordered::object();
        o["path"] = record.path;
        o["size"] = record.size;
        o["modified_ns"] = record.modified_ns;
        o["changed_ns"] = record.changed_ns ? json::Ordered(*record.changed_ns) : json::Ordered(nullptr);
        list.push_back(std::move(o));
        ++out.listed;
    }
    out.text = json::dump(list);
    return out;
}

// ---- decoding ----

Result<const json::Value*> require(const json::Value& object, std::string_view record, std::string_view key) {
    // The pointer returned points into `object` and is valid only as long as that object lives
    // unchanged. A member that is present but null is found like any other; the caller's
    // conversion decides about it.
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(json::error(std::string(record) + ": missing field `" + std::string(key) + "`"));
    return &*it;
}

// Null is a valid value meaning no queue. The state is taken as it stands in the file; the pairing
// of state and job count is tested only in `parse_web_queue`, when a header is read.
Result<std::optional<WebQueue>> read_web_queue(const json::Value& v) {
    if (v.is_null()) return std::optional<WebQueue>();
    if (!v.is_object()) return std::unexpected(json::error("web_queue: expected an object"));
    WebQueue q;
    VESK_ASSIGN(const json::Value* state, require(v, "web_queue", "state"));
    VESK_ASSIGN(q.state, json::to_string(*state, "web_queue.state"));
    VESK_ASSIGN(const json::Value* jobs, require(v, "web_queue", "jobs"));
    VESK_ASSIGN(q.jobs, json::to_u64(*jobs, "web_queue.jobs"));
    VESK_ASSIGN(const json::Value* at, require(v, "web_queue", "at"));
    VESK_ASSIGN(q.at, json::to_u64(*at, "web_queue.at"));
    return std::optional<WebQueue>(std::move(q));
}

// Null gives an absent check, while an object must hold all four totals: one missing member fails
// the whole snapshot and does not count as 0.
Result<std::optional<LocalCheck>> read_local_check(const json::Value& v) {
    if (v.is_null()) return std::optional<LocalCheck>();
    if (!v.is_object()) return std::unexpected(json::error("last_local_check: expected an object"));
    LocalCheck c;
    // Pairs each JSON name with a pointer to its field, so one loop reads all four and an error
    // can name the member concerned.
    const std::pair<std::string_view, std::uint64_t LocalCheck::*> members[] = {
        {"checked_files", &LocalCheck::checked_files},
        {"checked_bytes", &LocalCheck::checked_bytes},
        {"cached_files", &LocalCheck::cached_files},
        {"cached_bytes", &LocalCheck::cached_bytes},
    };
    for (const auto& [key, field] : members) {
        VESK_ASSIGN(const json::Value* m, require(v, "last_local_check", key));
        VESK_ASSIGN(c.*field, json::to_u64(*m, key));
    }
    return std::optional<LocalCheck>(c);
}

// Ties a JSON name to the `Snapshot` field it fills. Members in this form must hold a number; null
// is accepted only for those in `OPTIONAL_MEMBERS`.
struct CountMember {
    std::string_view key;
    std::uint64_t Snapshot::*field;
};
// A new counter needs an entry here as well as a line in `Snapshot::encode`. Without the entry,
// decoding ignores the member as unknown and the counter restarts from 0 when the snapshot is read
// back.
constexpr CountMember COUNT_MEMBERS[] = {
    {"attempts", &Snapshot::attempts},
    {"successes", &Snapshot::successes},
    {"failures", &Snapshot::failures},
    {"uploaded", &Snapshot::uploaded},
    {"downloaded", &Snapshot::downloaded},
    {"catalog_upload_pages", &Snapshot::catalog_upload_pages},
    {"catalog_upload_bytes", &Snapshot::catalog_upload_bytes},
    {"catalog_download_pages", &Snapshot::catalog_download_pages},
    {"catalog_download_bytes", &Snapshot::catalog_download_bytes},
    {"reused", &Snapshot::reused},
    {"reused_prior_bytes", &Snapshot::reused_prior_bytes},
    {"retried_reads", &Snapshot::retried_reads},
    {"catalog_retries", &Snapshot::catalog_retries},
    {"local_rechecks", &Snapshot::local_rechecks},
    {"priority_commits", &Snapshot::priority_commits},
    {"incoming_during_upload", &Snapshot::incoming_during_upload},
    {"moved_directories", &Snapshot::moved_directories},
    {"files_in_moved_directories", &Snapshot::files_in_moved_directories},
    {"reused_upload_scan_bytes", &Snapshot::reused_upload_scan_bytes},
    {"editor_full_checks", &Snapshot::editor_full_checks},
    {"editor_reused_checks", &Snapshot::editor_reused_checks},
    {"conflicts", &Snapshot::conflicts},
    {"sampled_at", &Snapshot::sampled_at},
    {"upload_per_s", &Snapshot::upload_per_s},
    {"download_per_s", &Snapshot::download_per_s},
};

struct OptionalMember {
    std::string_view key;
    std::optional<std::uint64_t> Snapshot::*field;
};
// Null clears these fields. A counter moved between this table and the one above changes whether a
// null in the file is accepted.
constexpr OptionalMember OPTIONAL_MEMBERS[] = {
    {"local_aliases", &Snapshot::local_aliases},
    {"pending_editors", &Snapshot::pending_editors},
    {"files", &Snapshot::files},
    {"folders", &Snapshot::folders},
    {"last_success", &Snapshot::last_success},
    {"last_duration_ms", &Snapshot::last_duration_ms},
    {"completed_files", &Snapshot::completed_files},
    {"expected_files", &Snapshot::expected_files},
    {"last_failure", &Snapshot::last_failure},
    {"last_uploaded", &Snapshot::last_uploaded},
    {"last_downloaded", &Snapshot::last_downloaded},
};

// Looks the key up in the two tables and then among the four members that need their own reader.
// An unknown key succeeds without touching `s`, so a snapshot with additional members can still be
// read.
Status read_member(Snapshot& s, const std::string& key, const json::Value& v) {
    for (const auto& m : COUNT_MEMBERS) {
        if (key != m.key) continue;
        VESK_ASSIGN(s.*m.field, json::to_u64(v, key));
        return {};
    }
    for (const auto& m : OPTIONAL_MEMBERS) {
        if (key != m.key) continue;
        if (v.is_null()) {
            (s.*m.field).reset();
        } else {
            VESK_ASSIGN(s.*m.field, json::to_u64(v, key));
        }
        return {};
    }
    if (key == "phase") {
        VESK_ASSIGN(s.phase, json::to_string(v, key));
    } else if (key == "failure_phase") {
        VESK_ASSIGN(s.failure_phase, json::to_string(v, key));
    } else if (key == "web_queue") {
        VESK_ASSIGN(s.web_queue, read_web_queue(v));
    } else if (key == "last_local_check") {
        VESK_ASSIGN(s.last_local_check, read_local_check(v));
    }
    // Any other member is ignored.
    return {};
}

// ---- files ----

constexpr std::string_view TEMP_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Draws 16 bytes at a time and keeps the usable ones. In the rare case that fewer than six are
// usable, the loop draws again and appends to what it already has.
Result<std::string> random_suffix() {
    std::string out;
    std::array<unsigned char, 16> bytes{};
    while (out.size() < 6) {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            return fail(ErrorKind::Other, "no secure random bytes for a temporary name");
        for (unsigned char b : bytes) {
            // 248 = 4 × 62: bytes above it are dropped so that every character is equally likely.
            if (b >= 248 || out.size() == 6) continue;
            // The remainder picks the character: byte 65 gives 65 % 62 = 3, which is "D", and 247,
            // the highest byte kept, gives 61, which is "9".
            out.push_back(TEMP_ALPHABET[b % TEMP_ALPHABET.size()]);
        }
    }
    return out;
}

// One write call may take only part of the bytes, so the rest is offered again until none is left.
// An interrupted call is repeated, and empty input succeeds without a call.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, "write");
        }
        // A call that takes nothing without reporting an error would otherwise keep this loop
        // running forever.
        if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// ---- time ----

std::shared_ptr<const Clock> system_clock() {
    // One instance serves all callers. It holds no state, and the initialisation of a local static
    // is thread-safe, so recorders on several threads can share it.
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Tested before the conversion to unsigned, which would turn a time before 1970 into an
    // enormous number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- snapshot text ----

std::string Snapshot::encode() const {
    // The order of the assignments below is the order of the members in the file, so a new field
    // goes in at its declared place.
    json::Ordered o = json::Ordered::object();
    o["attempts"] = attempts;
    o["successes"] = successes;
    o["failures"] = failures;
    o["uploaded"] = uploaded;
    o["downloaded"] = downloaded;
    o["catalog_upload_pages"] = catalog_upload_pages;
    o["catalog_upload_bytes"] = catalog_upload_bytes;
    o["catalog_download_pages"] = catalog_download_pages;
    o["catalog_download_bytes"] = catalog_download_bytes;
    if (web_queue) {
        json::Ordered q = json::Ordered::object();
        q["state"] = web_queue->state;
        q["jobs"] = web_queue->jobs;
        q["at"] = web_queue->at;
        o["web_queue"] = std::move(q);
    } else {
        o["web_queue"] = nullptr;
    }
    o["reused"] = reused;
    o["reused_prior_bytes"] = reused_prior_bytes;
    if (last_local_check) {
        json::Ordered c = json::Ordered::object();
        c["checked_files"] = last_local_check->checked_files;
        c["checked_bytes"] = last_local_check->checked_bytes;
        c["cached_files"] = last_local_check->cached_files;
        c["cached_bytes"] = last_local_check->cached_bytes;
        o["last_local_check"] = std::move(c);
    } else {
        o["last_local_check"] = nullptr;
    }
    o["retried_reads"] = retried_reads;
    o["catalog_retries"] = catalog_retries;
    o["local_rechecks"] = local_rechecks;
    o["priority_commits"] = priority_commits;
    o["incoming_during_upload"] = incoming_during_upload;
    o["moved_directories"] = moved_directories;
    o["files_in_moved_directories"] = files_in_moved_directories;
    o["reused_upload_scan_bytes"] = reused_upload_scan_bytes;
    o["local_aliases"] = optional_number(local_aliases);
    o["pending_editors"] = optional_number(pending_editors);
    o["editor_full_checks"] = editor_full_checks;
    o["editor_reused_checks"] = editor_reused_checks;
    o["conflicts"] = conflicts;
    o["files"] = optional_number(files);
    o["folders"] = optional_number(folders);
    o["last_success"] = optional_number(last_success);
    o["last_duration_ms"] = optional_number(last_duration_ms);
    o["phase"] = phase;
    o["completed_files"] = optional_number(completed_files);
    o["expected_files"] = optional_number(expected_files);
    o["last_failure"] = optional_number(last_failure);
    o["failure_phase"] = failure_phase;
    o["last_uploaded"] = optional_number(last_uploaded);
    o["last_downloaded"] = optional_number(last_downloaded);
    o["sampled_at"] = sampled_at;
    o["upload_per_s"] = upload_per_s;
    o["download_per_s"] = download_per_s;
    return json::dump(o);
}

Result<Snapshot> Snapshot::decode(std::string_view text) {
    VESK_ASSIGN(json::Value v, json::parse(text));
    if (!v.is_object()) return std::unexpected(json::error("activity snapshot: expected an object"));
    // Starts from the default values, which is why a missing member needs no handling: nothing
    // overwrites its zero, absent value or empty text.
    Snapshot s;
    for (auto it = v.begin(); it != v.end(); ++it) VESK_TRY(read_member(s, it.key(), it.value()));
    return s;
}

// Trims the blanks, drops one "+" and then requires digits up to the end. " +17\n" gives 17; "17x"
// leaves the "x" unread and gives nothing, and so does 18446744073709551616, which is one too
// large for 64 bits.
std::optional<std::uint64_t> parse_last_success(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // `from_chars` does not accept a leading plus sign, so it is removed by hand. Only one is
    // removed: "++5" fails the digit test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Comparing as paths also makes different spellings equal: "a//b" and "a/b" have the same
// components and therefore share one map entry.
bool PathOrder::operator()(const std::string& a, const std::string& b) const {
    return std::filesystem::path(a).compare(std::filesystem::path(b)) < 0;
}

// ---- files ----

Status write(const std::filesystem::path& path, std::string_view bytes) {
    // A bare name such as "x.json" has no parent and a path ending in "/" has no file name; both
    // are refused before anything is created.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty() || !path.has_filename()) return fail(ErrorKind::InvalidInput, "");
    std::filesystem::path temp;
    int fd = -1;
    // A clash with an existing name is only possible by chance; a few fresh names settle it.
    for (int attempt = 0;; ++attempt) {
        VESK_ASSIGN(std::string suffix, random_suffix());
        temp = dir / (".tmp" + suffix);
        do {
            // O_EXCL makes the call fail if the name exists, so a file belonging to another writer
            // is never opened or truncated. Mode 0600 gives access to the owner alone.
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) break;
        int err = errno;
        // Only a name clash is worth another name; any other error ends the search at once.
        // Attempts count from 0, so the sixteenth clash is the last.
        if (err != EEXIST || attempt >= 15) return fail_errno(err, temp.string());
    }
    // The order matters: the target is touched only after all bytes are written and the descriptor
    // is closed, so a reader finds either the old file or the complete new one.
    Status written = write_all(fd, bytes);
    // A close error is recorded only if the write went well, so the first error is the one
    // returned. After EINTR the close is not repeated, since the descriptor may already be
    // released and its number in use by another thread.
    if (::close(fd) != 0 && written && errno != EINTR) written = fail_errno(errno, "close");
    if (written) written = platform::rename(temp, path);
    // The result of the removal is dropped on purpose: the caller should learn why the write
    // failed, not how the cleanup went.
    if (!written) (void)platform::unlink(temp);
    return written;
}

std::optional<std::string> small_file(const std::filesystem::path& path) {
    auto reader = io::FdReader::open(path.c_str());
    if (!reader) return std::nullopt;
    // One byte more than the limit tells a file of exactly 4096 bytes, which is accepted, from a
    // larger one, without asking for the size or reading the rest.
    std::string bytes(SMALL_FILE_LIMIT + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = reader->read(std::span<char>(bytes.data() + got, bytes.size() - got));
        if (!n) {
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return std::nullopt;
        }
        if (*n == 0) break;
        got += *n;
    }
    if (got > SMALL_FILE_LIMIT) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

// ---- the recorder ----

Recorder::Recorder(Snapshot snapshot, std::filesystem::path snapshot_path, std::shared_ptr<const Clock> clock)
    : snapshot_(std::move(snapshot)),
      snapshot_path_(std::move(snapshot_path)),
      clock_(clock ? std::move(clock) : system_clock()) {
    // A null clock was replaced by the system clock in the initialiser above. A single reading
    // serves all three times, so they start out equal.
    auto now = clock_->steady_now();
    round_start_ = last_write_ = rate_sample_ = now;
    // Both start at the snapshot's totals and then part: the start value stays fixed for the
    // round's own total in `finish`, while the baseline moves on with each rate sample.
    start_uploaded_ = baseline_uploaded_ = snapshot_.uploaded;
    start_downloaded_ = baseline_downloaded_ = snapshot_.downloaded;
}

// Only the last extension is exchanged: "activity-v1/s1.json" becomes "activity-v1/s1.open-edits",
// and "a.b.json" becomes "a.b.open-edits".
std::filesystem::path Recorder::open_edits_path() const {
    std::filesystem::path p = snapshot_path_;
    p.replace_extension(std::string(OPEN_EDITS_EXTENSION));
    return p;
}

std::filesystem::path Recorder::last_success_path() const {
    return snapshot_path_.parent_path() / std::string(LAST_SUCCESS_FILE);
}

// Takes no lock and writes the file while the caller's lock is held, so other threads reporting to
// the same recorder wait for the write.
void Recorder::flush() noexcept {
    auto now = clock_->steady_now();
    try {
        const std::string& p = snapshot_.phase;
        // Rates are measured in these three phases only; in any other phase both are reported as
        // 0.
        if (p == "check" || p == "upload" || p == "download") {
            double elapsed = std::chrono::duration<double>(now - rate_sample_).count();
            // A shorter span would give jumpy figures, so the old rates and baseline stay and the
            // bytes go into the next sample. With 500,000 bytes after 0.1 s nothing changes; with
            // 1,500,000 after 0.5 s the rate is 3,000,000.
            if (elapsed >= 0.25) {
                snapshot_.upload_per_s = rate(sub_or_zero(snapshot_.uploaded, baseline_uploaded_), elapsed);
                snapshot_.download_per_s = rate(sub_or_zero(snapshot_.downloaded, baseline_downloaded_), elapsed);
                baseline_uploaded_ = snapshot_.uploaded;
                baseline_downloaded_ = snapshot_.downloaded;
                rate_sample_ = now;
            }
        } else {
            snapshot_.upload_per_s = 0;
            snapshot_.download_per_s = 0;
            // The baseline keeps up outside the transfer phases too, so bytes and idle time from
            // before a transfer phase do not enter its first rate.
            baseline_uploaded_ = snapshot_.uploaded;
            baseline_downloaded_ = snapshot_.downloaded;
            rate_sample_ = now;
        }
        snapshot_.sampled_at = unix_seconds(clock_->wall_now());
        (void)write(snapshot_path_, snapshot_.encode());
    } catch (...) {
        // Activity files are advisory: a failed encoding or write never reaches the round.
    }
    // Placed after the try block so that a failed write counts as well. Otherwise each throttled
    // report would try again at once for as long as the disk fails.
    last_write_ = now;
}

// No timer stands behind this: a change held back here stays in memory until a later report or
// `finish` writes it.
void Recorder::flush_throttled() noexcept {
    if (clock_->steady_now() - last_write_ >= std::chrono::seconds(1)) flush();
}

// Works in steps, each with its own guard, so that an exception in the held-file list does not
// keep the outcome from being counted. The snapshot is written last because the earlier steps fill
// in its fields.
void Recorder::finish(bool success) noexcept {
    try {
        // After a failed round, or when no pass started the map, the previous list and its count
        // stay as they are. A map that exists but is empty is different: it sets the count to 0
        // and removes the old list.
        if (success && held_) {
            HeldFiles held = std::move(*held_);
            held_.reset();
            // The count always matches the list the app will watch: a record that cannot be written
            // is neither listed nor counted, and with nothing to list the old list is removed.
            HeldList list = encode_held_files(held);
            snapshot_.pending_editors = list.listed;
            if (list.listed > 0) {
                (void)write(open_edits_path(), list.text);
            } else {
                // With an error code the removal does not throw, and a list that is already gone
                // is no error.
                std::error_code ec;
                std::filesystem::remove(open_edits_path(), ec);
            }
        }
    } catch (...) {
    }

    auto elapsed = clock_->steady_now() - round_start_;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    snapshot_.last_duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    // The snapshot's totals run on from earlier rounds, so the round's share is the difference:
    // 900 at the start and 1500 now give 600.
    snapshot_.last_uploaded = sub_or_zero(snapshot_.uploaded, start_uploaded_);
    snapshot_.last_downloaded = sub_or_zero(snapshot_.downloaded, start_downloaded_);

    try {
        if (success) {
            add(snapshot_.successes, 1);
            // Set before the final flush, which then writes both rates as 0 because "done" is not
            // a transfer phase.
            snapshot_.phase = "done";
            std::uint64_t now = unix_seconds(clock_->wall_now());
            snapshot_.last_success = now;
            (void)write(last_success_path(), std::to_string(now));
        } else if (snapshot_.phase != "paused") {
            // Reached only for a real failure: a round that ends unsuccessfully in the phase
            // "paused" keeps that phase and is not counted as failed.
            snapshot_.last_failure = unix_seconds(clock_->wall_now());
            // The phase must be copied before it is overwritten below, or the file would no longer
            // tell where the round stopped.
            snapshot_.failure_phase = snapshot_.phase;
            add(snapshot_.failures, 1);
            snapshot_.phase = "failed";
        }
    } catch (...) {
    }
    flush();
}

// ---- reports ----

void phase(std::string_view text) noexcept {
    if (PARALLEL_RECEIVE) return;
    with_recorder([&](Recorder& r) {
        Snapshot& s = r.snapshot();
        // Repeating the current phase costs no write and, just as important, does not clear the
        // file progress already stored.
        if (s.phase == text) return;
        s.phase = text;
        s.completed_files.reset();
        s.expected_files.reset();
        r.flush();
    });
}

void progress(std::string_view phase_text, std::uint64_t completed, std::uint64_t expected) noexcept {
    if (expected == 0 || PARALLEL_RECEIVE) return;
    with_recorder([&](Recorder& r) {
        Snapshot& s = r.snapshot();
        // Must be worked out before the fields are overwritten. An absent expected count differs
        // from any number, so the first progress after `phase` writes at once: with 10 files, the
        // first report and 10 of 10 are written immediately, those between at most once a second.
        bool changed = s.phase != phase_text || s.expected_files != expected;
        if (changed) s.phase = phase_text;
        s.completed_files = completed;
        s.expected_files = expected;
        if (changed || completed == expected)
            r.flush();
        else
            r.flush_throttled();
    });
}

void read_retry() noexcept {
    update([](Recorder& r) { add(r.snapshot().retried_reads, 1); });
}

// "pending/3" and "idle/0" are accepted; "idle/3" and "pending/0" are not, as state and count
// contradict each other. Blanks are not trimmed here, so "idle/0 " is refused.
std::optional<WebQueue> parse_web_queue(std::optional<std::string_view> header_value, std::uint64_t at) {
    if (!header_value) return std::nullopt;
    std::string_view value = *header_value;
    // The first slash separates the parts. Any further one falls into the job text and fails
    // there: in "idle/0/1" the number ends before the second slash.
    auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view state = value.substr(0, slash);
    std::string_view jobs_text = value.substr(slash + 1);
    if (jobs_text.starts_with('+')) jobs_text.remove_prefix(1);
    if (jobs_text.empty() || jobs_text.front() < '0' || jobs_text.front() > '9') return std::nullopt;
    std::uint64_t jobs = 0;
    auto [end, ec] = std::from_chars(jobs_text.data(), jobs_text.data() + jobs_text.size(), jobs);
    if (ec != std::errc() || end != jobs_text.data() + jobs_text.size()) return std::nullopt;
    bool accepted = jobs > 0 ? (state == "pending" || state == "waiting") : (state == "checking" || state == "idle");
    if (!accepted) return std::nullopt;
    return WebQueue{std::string(state), jobs, at};
}

void observe_web_queue(std::optional<std::string_view> header_value) noexcept {
    update([&](Recorder& r) {
        r.snapshot().web_queue = parse_web_queue(header_value, unix_seconds(r.clock().wall_now()));
    });
}

// Each call counts as one page. The bytes go to the catalog's own totals and are not added here to
// `uploaded` or `downloaded`.
void catalog_page(Direction direction, std::uint64_t bytes) noexcept {
    update([&](Recorder& r) {
        Snapshot& s = r.snapshot();
        if (direction == Direction::Upload) {
            add(s.catalog_upload_pages, 1);
            add(s.catalog_upload_bytes, bytes);
        } else {
            add(s.catalog_download_pages, 1);
            add(s.catalog_download_bytes, bytes);
        }
    });
}

// Replaces the earlier totals and does not add to them, so calling it again with the same tree is
// harmless.
void tree_totals(std::uint64_t files, std::uint64_t folders) noexcept {
    update([&](Recorder& r) {
        r.snapshot().files = files;
        r.snapshot().folders = folders;
    });
}

void conflict() noexcept {
    update([](Recorder& r) { add(r.snapshot().conflicts, 1); });
}

void local_aliases(std::uint64_t count) noexcept {
    update([&](Recorder& r) { r.snapshot().local_aliases = count; });
}

void reused_file() noexcept {
    update([](Recorder& r) { add(r.snapshot().reused, 1); });
}

void reused_prior_bytes(std::uint64_t bytes) noexcept {
    update([&](Recorder& r) { add(r.snapshot().reused_prior_bytes, bytes); });
}

// All four values are replaced together, so the snapshot cannot show the files of one check beside
// the bytes of another.
void local_check(std::uint64_t checked_files, std::uint64_t checked_bytes, std::uint64_t cached_files,
                 std::uint64_t cached_bytes) noexcept {
    update([&](Recorder& r) {
        r.snapshot().last_local_check = LocalCheck{checked_files, checked_bytes, cached_files, cached_bytes};
    });
}

void reused_upload_scan_bytes(std::uint64_t bytes) noexcept {
    update([&](Recorder& r) { add(r.snapshot().reused_upload_scan_bytes, bytes); });
}

void editor_check(EditorCheck kind) noexcept {
    update([&](Recorder& r) {
        add(kind == EditorCheck::Reused ? r.snapshot().editor_reused_checks : r.snapshot().editor_full_checks, 1);
    });
}

// Uses `with_recorder` and its own `flush`, not `update`, so the move shows in the file even
// within a second of the last write.
void moved_directory(std::uint64_t files) noexcept {
    with_recorder([&](Recorder& r) {
        add(r.snapshot().moved_directories, 1);
        add(r.snapshot().files_in_moved_directories, files);
        r.flush();
    });
}

void pending_editors_begin() noexcept {
    with_recorder([](Recorder& r) {
        // An existing map is kept with its records. Creating an empty one matters too: it lets a
        // successful `finish` remove a list that is out of date.
        if (!r.held_files()) r.held_files().emplace();
    });
}

void waiting_for_editor(held_file_watch::HeldFileWatch held) noexcept {
    with_recorder([&](Recorder& r) {
        if (!r.held_files()) r.held_files().emplace();
        // The key is copied out first because the record that holds the path is itself moved into
        // the map.
        std::string key = held.path;
        r.held_files()->insert_or_assign(std::move(key), std::move(held));
    });
}

void local_recheck() noexcept {
    with_recorder([](Recorder& r) {
        add(r.snapshot().local_rechecks, 1);
        // The repeated round has to gather its held files again; records from the abandoned pass
        // could name files that their editors have since released. Nothing is written here, so the
        // count appears with the next write.
        r.held_files().reset();
    });
}

// Shares the `catalog_retries` counter with `NameActivity::catalog_retry`, but leaves the write to
// a later report.
void stale_current_retry() noexcept {
    with_recorder([](Recorder& r) {
        add(r.snapshot().catalog_retries, 1);
        r.held_files().reset();
    });
}

void incoming_received() noexcept {
    with_recorder([](Recorder& r) {
        add(r.snapshot().incoming_during_upload, 1);
        r.flush();
    });
}

// ---- the worker's handle ----

void NameActivity::catalog_retry() const noexcept {
    if (!recorder_) return;
    // Goes through the same lock as the reports of the round's thread, so the worker can safely
    // drop the map while that thread is adding to it.
    recorder_->with([](Recorder& r) {
        add(r.snapshot().catalog_retries, 1);
        r.held_files().reset();
        r.flush();
    });
}

void NameActivity::confirmed() const noexcept {
    if (!recorder_) return;
    recorder_->with([](Recorder& r) {
        add(r.snapshot().priority_commits, 1);
        r.flush();
    });
}

// ---- counted bodies ----

Body::Body(io::Reader& inner, Direction direction, bool framed, std::optional<std::uint64_t> remaining)
    : inner_(&inner),
      direction_(direction),
      framed_(framed),
      counting_(CURRENT != nullptr),
      remaining_(remaining) {}

// `owned_` is declared before `inner_` in the class and is therefore set first; `inner_` reads it.
// Swapping the two declarations would read the pointer before it is set.
Body::Body(std::unique_ptr<io::Reader> inner, Direction direction, bool framed,
           std::optional<std::uint64_t> remaining)
    : owned_(std::move(inner)),
      inner_(owned_.get()),
      direction_(direction),
      framed_(framed),
      counting_(CURRENT != nullptr),
      remaining_(remaining) {}

Result<std::size_t> Body::read(std::span<char> buf) {
    VESK_ASSIGN(std::size_t n, inner_->read(buf));
    // At the end of the body, or when not counting, nothing below runs: `remaining()` then keeps
    // its value and the frame position does not move.
    if (n == 0 || !counting_) return n;

    std::uint64_t counted = n;
    // The frame position is kept in members because reads need not end at frame borders. For 00 00
    // 00 05 "hello", a first read of 6 bytes counts 2 and leaves 3 in the frame; the next read of
    // 3 counts those.
    if (framed_) {
        counted = 0;
        std::size_t i = 0;
        while (i < n) {
            if (frame_left_ > 0) {
                // Limited by what this read still holds, so the narrowing cast cannot lose
                // anything.
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, n - i));
                counted += take;
                frame_left_ -= take;
                i += take;
                continue;
            }
            // Length bytes are collected one at a time, since the four may be spread over several
            // reads.
            header_[header_len_++] = static_cast<unsigned char>(buf[i++]);
            if (header_len_ == 4) {
                // Each byte is widened before the shift; as a plain int, a first byte of 128 or
                // more would overflow. 00 00 01 02 gives 258. A length of 0 leaves nothing to
                // take, so the next byte starts a new length.
                frame_left_ = (std::uint64_t{header_[0]} << 24) | (std::uint64_t{header_[1]} << 16) |
                              (std::uint64_t{header_[2]} << 8) | std::uint64_t{header_[3]};
                header_len_ = 0;
            }
        }
    }
    if (counted > 0) {
        Direction direction = direction_;
        // The bytes go to the recorder of the thread that reads, looked up now; construction only
        // decided whether to count at all.
        update([&](Recorder& r) {
            add(direction == Direction::Upload ? r.snapshot().uploaded : r.snapshot().downloaded, counted);
        });
    }

    // This count falls by all bytes read, frame lengths included, because it stands for the whole
    // body and not only its contents.
    if (remaining_) {
        if (n >= *remaining_) {
            // Cleared so that the final write happens once. With 10 remaining, a read of 6 leaves
            // 4 and a read of 4 ends here; `>=` also keeps the subtraction below from wrapping.
            remaining_.reset();
            // The body is fully sent: show its bytes at once unless nothing moved since the last sample.
            with_recorder([](Recorder& r) {
                // If the throttled write above has just run, the baseline already equals the total
                // and a second write is spared.
                if (r.snapshot().uploaded != r.baseline_uploaded()) r.flush();
            });
        } else {
            *remaining_ -= n;
        }
    }
    return n;
}

}  // namespace vesk::activity
