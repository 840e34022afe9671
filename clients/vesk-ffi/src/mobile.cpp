/*
 * Turns calls on one channel of a remote file service into requests and hands the JSON replies
 * back as plain records. The free functions in the first half do the parsing, filtering and path
 * checks without any network access, and the methods below them fetch a reply, pass it through
 * those functions and return failures as values. Reading one file starts from the current listing,
 * which gives a digest for the path, then the weave for that digest, then the chunks the weave
 * names. Uploading goes the other way: chunks first, then the weave, then a new listing, so the
 * channel points at a file only after its content has been sent.
 */
#include "mobile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "codec.h"
#include "commands.h"
#include "drift.h"
#include "ebb.h"
#include "error.h"
#include "platform/platform.h"
#include "settle.h"
#include "transfer.h"
#include "transfer/codecs.h"
#include "weave.h"

namespace vesk_ffi {

namespace json = vesk::json;
using Kind = VeskFfiError::Kind;

namespace {

// Returns the bare unexpected value and not an Outcome, so the same helper can be returned from
// functions whose success types differ.
std::unexpected<VeskFfiError> failure(Kind kind, std::string detail) {
    return std::unexpected(VeskFfiError{kind, std::move(detail)});
}

std::unexpected<VeskFfiError> mapped(const vesk::Error& error) { return std::unexpected(map_transfer(error)); }

using json::member;
using json::string_member;

// A non-negative integer as its full value.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (!v) return std::nullopt;
    // The unsigned test comes first because is_number_integer also holds for unsigned values, and
    // reading one above 2^63-1 as signed would make it look negative. A number written with a
    // fraction, such as 3.0, matches neither test and yields nothing.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Counts cross the boundary as 32-bit values; a larger count reads as the largest one.
std::uint32_t saturate32(std::uint64_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// A missing, negative, fractional or non-numeric field counts as 0, so callers cannot tell an
// absent count from a real zero.
std::uint32_t count32(const json::Value& object, std::string_view key) {
    return saturate32(non_negative(member(object, key)).value_or(0));
}

// One UTF-8 character at `i` as a code point and its length; an invalid byte counts alone.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // The caller must keep `i` below s.size(); an empty view must not reach this line.
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xE3 shifted right by 4 is 14, so three bytes. A
    // continuation byte or 0xF8 and above gives 0, which the next check turns into a lone invalid
    // byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    // The mask keeps the payload bits of the first byte. For E3 80 80, n is 3 and the mask 0x0F,
    // leaving 3; the two rounds below give 0xC0 and then 0x3000, the ideographic space.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (d & 0x3F);
    }
    return {cp, n};
}

// U+FFFD is not in this set, so a byte that decode_at cannot read counts as text and stops the
// trimming.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::int64_t now_ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives 0, so the result is never negative.
    return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// Whether the file system reports anything at the path (links followed).
bool exists(const std::string& path) { return vesk::platform::stat(path).has_value(); }

}  // namespace

// ---- helpers ----

std::string_view trim_text(std::string_view text) {
    // Scans forward only, since decode_at needs the first byte of a character and cannot step
    // backwards. For " a b " the start settles at 1, `end` moves to 2 after "a" and to 4 after
    // "b", and the last blank leaves it there. A text of blanks alone gives an empty view. The
    // result points into the argument and must not outlive it.
    std::size_t start = 0;
    while (start < text.size()) {
        auto [cp, n] = decode_at(text, start);
        if (!white_space(cp)) break;
        start += n;
    }
    std::size_t end = start;  // one past the last non-blank character
    for (std::size_t i = start; i < text.size();) {
        auto [cp, n] = decode_at(text, i);
        i += n;
        if (!white_space(cp)) end = i;
    }
    return text.substr(start, end - start);
}

std::vector<DirEntry> direct_children(const json::Value& entries, std::string_view folder) {
    while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    // The closing slash keeps the match on whole path parts: "/docs/" becomes "docs/", which does
    // not match "docs2/a". The root folder has an empty prefix, which matches every path.
    std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";

    std::vector<DirEntry> out;
    // Path -> index in `out`, for folders seen only through deeper entries and for listed entries,
    // so that a folder that is both listed and has entries below it comes out once.
    std::unordered_map<std::string, std::size_t> placed;
    // Paths that already have an entry of their own in `out`, as opposed to folders merely
    // inferred from a deeper path.
    std::unordered_set<std::string> listed;
    if (!entries.is_array()) return out;
    for (const auto& e : entries) {
        const std::string* path = string_member(e, "path");
        // The length test also drops a path equal to the prefix itself, so `rest` below is never
        // empty.
        if (!path || path->size() <= prefix.size() || path->compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = std::string_view(*path).substr(prefix.size());
        if (auto slash = rest.find('/'); slash != std::string_view::npos) {
            // With folder "docs", the path "docs/a/b.txt" leaves "a/b.txt" and reveals the child
            // "docs/a". If that child is already placed, listed or inferred, it is left alone, so
            // a listed folder keeps its own details.
            std::string dir = prefix + std::string(rest.substr(0, slash));
            if (placed.contains(dir)) continue;
            placed.emplace(dir, out.size());
            out.push_back(DirEntry{std::move(dir), "dir", 0, "", 0});
            continue;
        }
        DirEntry entry;
        entry.path = *path;
        const std::string* kind = string_member(e, "kind");
        entry.kind = kind ? *kind : "file";
        entry.size = non_negative(member(e, "size")).value_or(0);
        const std::string* digest = string_member(e, "weave_digest");
        entry.weave_digest = digest ? *digest : "";
        // A value above the signed 64-bit maximum, or one that is no integer, leaves the record's
        // default time in place instead of wrapping to a negative one.
        if (const json::Value* m = member(e, "mtime_ns"); m && m->is_number_integer()) {
            if (!m->is_number_unsigned()) entry.mtime_ns = m->get<std::int64_t>();
            else if (m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                entry.mtime_ns = static_cast<std::int64_t>(m->get<std::uint64_t>());
        }
        auto seen = placed.find(entry.path);
        if (seen == placed.end()) {
            placed.emplace(entry.path, out.size());
            listed.insert(entry.path);
            out.push_back(std::move(entry));
        } else if (!listed.contains(entry.path)) {
            // The folder came up through deeper entries first; its own entry takes that place.
            listed.insert(entry.path);
            // Overwriting in place leaves the indexes stored in `placed` valid; erasing and
            // appending would shift them.
            out[seen->second] = std::move(entry);
        } else {
            out.push_back(std::move(entry));  // a path listed twice stays as listed
        }
    }
    // Must come last, because sorting invalidates the indexes in `placed`. A stable sort keeps
    // entries with the same path in the order they were listed.
    std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return out;
}

std::optional<TrashEntry> trash_entry(const json::Value& item) {
    const std::string* id = string_member(item, "id");
    // The id is the one required field, as restore_trash needs it to address the item; the others
    // fall back to an empty name or zero counts.
    if (!id) return std::nullopt;
    TrashEntry t;
    t.id = *id;
    const std::string* name = string_member(item, "name");
    t.name = name ? *name : "";
    t.size = non_negative(member(item, "size")).value_or(0);
    if (const json::Value* d = member(item, "deletedAt"); d && d->is_number()) {
        double v = std::trunc(d->get<double>());
        constexpr double LIMIT = 9223372036854775808.0;  // 2^63
        // Converting an out-of-range double to an integer is undefined, so both ends are clamped
        // first. 2^63 itself does not fit and is caught by >=, while -2^63 does fit and so is
        // compared with a strict <.
        t.deleted_at = v >= LIMIT ? std::numeric_limits<std::int64_t>::max()
                       : v < -LIMIT ? std::numeric_limits<std::int64_t>::min()
                                    : static_cast<std::int64_t>(v);
    }
    t.version_count = count32(item, "versionCount");
    return t;
}

// Only `summary` is required. Each other field has a fallback, so a partly filled reply still
// gives a snapshot.
Outcome<PostureSnapshot> read_posture(const json::Value& reply) {
    const json::Value* summary = member(reply, "summary");
    if (!summary || !summary->is_object()) return failure(Kind::Protocol, std::string(NO_SUMMARY));
    PostureSnapshot p;
    if (const json::Value* flags = member(reply, "riskFlags"); flags && flags->is_array())
        for (const auto& f : *flags)
            if (const std::string* code = string_member(f, "code")) p.risk_flags.push_back(*code);
    // The region comes from the first replica alone; an empty list or a region that is not a
    // string leaves "unknown".
    p.region = "unknown";
    if (const json::Value* replicas = member(reply, "replicas"); replicas && replicas->is_array() && !replicas->empty())
        if (const std::string* region = string_member(replicas->front(), "region")) p.region = *region;
    const json::Value& s = *summary;
    p.score = count32(s, "score");
    p.channels = count32(s, "channels");
    p.replica_count = count32(s, "replicaCount");
    p.verified_replicas = count32(s, "verifiedReplicas");
    p.byos_nodes = count32(s, "byosNodes");
    p.encrypted_channels = count32(s, "encryptedChannels");
    p.files = non_negative(member(s, "files")).value_or(0);
    p.drifts = non_negative(member(s, "drifts")).value_or(0);
    const std::string* level = string_member(s, "riskLevel");
    p.risk_level = level ? *level : "unknown";
    // Compares the full 64-bit values, since two counts that both saturated in the record would
    // look equal. With 3 nodes and 2 verified replicas the snapshot is marked as estimated; with 3
    // and 3 it is not.
    p.estimated = non_negative(member(s, "byosNodes")).value_or(0) > non_negative(member(s, "verifiedReplicas")).value_or(0);
    return p;
}

std::vector<std::string> read_rules_at(std::string_view local_root) {
    // Goes in before the file is touched, so this rule holds even when the file is absent or
    // cannot be read.
    std::vector<std::string> rules{".vesk/"};
    std::ifstream in(std::filesystem::path(std::string(local_root)) / ".tavrinignore", std::ios::binary);
    if (!in) return rules;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is taken whole or not at all: a read error or an encoding fault leaves only the
    // built-in rule, not the lines before the fault.
    if (in.bad() || utf8_fault(text)) return rules;
    std::size_t start = 0;
    // Using <= lets a last line without a newline through. For "a\nb", size 3, the lines are [0,1)
    // and [2,3), and then start is 4 and the loop ends. A text that ends in a newline yields one
    // more empty line, which the test below drops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Trimming also removes the carriage return of a CRLF line end, and it comes before the
        // '#' test so that indented comments are skipped too.
        std::string_view line = trim_text(std::string_view(text).substr(start, end - start));
        if (!line.empty() && line.front() != '#') rules.emplace_back(line);
        start = end + 1;
    }
    return rules;
}

bool safe_remote_path(std::string_view path) {
    // A NUL byte would end the path early wherever it is handed on as a C string.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The empty-part test refuses both "a//b" and a trailing slash as in "a/". Only whole
        // parts are compared, so a name such as "..a" passes.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// ---- the object ----

VeskMobile::VeskMobile(VeskConfig config)
    : config_(std::move(config)), state_(std::make_unique<PoisonableMutex<MobileState>>()) {}
// The mutex inside the state cannot be moved, so it lives behind a pointer and a move hands over
// cache and lock together. A moved-from object has a null state_ and must not be used for anything
// that reaches weave_for.
VeskMobile::VeskMobile(VeskMobile&&) noexcept = default;
VeskMobile::~VeskMobile() = default;

// The only way in from outside, as the constructor is private, so every object starts with these
// four fields filled. Blank text counts as empty, but the values are stored as given, not trimmed.
Outcome<VeskMobile> VeskMobile::create(VeskConfig config) {
    const std::pair<const std::string*, const char*> required[] = {
        {&config.server, "server"}, {&config.user, "user"}, {&config.app_password, "app_password"},
        {&config.channel, "channel"}};
    for (const auto& [value, name] : required)
        if (trim_text(*value).empty()) return failure(Kind::InvalidConfig, fmt::format("{} 不能为空", name));
    // Either field alone is enough to refuse.
    if (config.crypto_key || config.crypto_salt)
        return failure(Kind::InvalidConfig, std::string(MOBILE_ENCRYPTED_REFUSED));
    return VeskMobile(std::move(config));
}

vesk::transfer::Client VeskMobile::client() const {
    return vesk::transfer::Client(config_.server, config_.user, config_.app_password);
}

// Takes the client from the caller so that the listing can run on one the caller already holds;
// fetch_current makes a fresh one.
Outcome<json::Value> VeskMobile::fetch_current_using(const vesk::transfer::Client& client) const {
    auto current = client.get_current(config_.channel);
    if (!current) return mapped(current.error());
    return std::move(*current);
}

Outcome<json::Value> VeskMobile::fetch_current() const { return fetch_current_using(client()); }

Outcome<SyncStatus> VeskMobile::status() const {
    auto current = fetch_current();
    if (!current) return std::unexpected(std::move(current).error());
    SyncStatus s;
    s.channel = config_.channel;
    // A reply without an entries array is no failure here and leaves both counts at their
    // defaults, whereas directory_using treats it as a Protocol failure.
    if (const json::Value* entries = member(*current, "entries"); entries && entries->is_array()) {
        s.entry_count = saturate32(entries->size());
        s.file_count = saturate32(static_cast<std::uint64_t>(std::count_if(entries->begin(), entries->end(), [](const auto& e) {
            // Only an explicit "file" counts. direct_children is looser and shows an entry without
            // a kind as a file, so the two can differ on such a listing.
            const std::string* kind = string_member(e, "kind");
            return kind && *kind == "file";
        })));
    }
    const std::string* id = string_member(*current, "id");
    s.current_id = id ? *id : "";
    s.exclusion_rules = read_rules();
    return s;
}

Outcome<PostureSnapshot> VeskMobile::posture() const {
    auto reply = client().get_json("posture");
    if (!reply) return mapped(reply.error());
    return read_posture(*reply);
}

Outcome<ReplicaHealth> VeskMobile::replica_health() const {
    ReplicaHealth h;
    h.channel = config_.channel;
    // Judges by the presence of the local database alone; its content is not opened.
    h.local_copy = exists((std::filesystem::path(config_.local_root) / ".vesk" / "anchor.db").string());
    // Any posture failure, whatever its kind, is dropped here and leads to the estimate below.
    // Only a failure to fetch the listing as well reaches the caller.
    if (auto p = posture()) {
        h.unique_drifts = saturate32(p->drifts);
        h.cloud_copy = p->files != 0;
        // An empty flag list is reported as "healthy", so the caller always gets at least one
        // flag.
        h.risk_flags = p->risk_flags.empty() ? std::vector<std::string>{"healthy"} : std::move(p->risk_flags);
        return h;
    }
    // Without the posture the figures are estimated from the listing.
    auto current = fetch_current();
    if (!current) return std::unexpected(std::move(current).error());
    // A set, so files that share a weave digest count once: three files of which two are identical
    // give 2.
    std::unordered_set<std::string> digests;
    std::uint64_t files = 0;
    if (const json::Value* entries = member(*current, "entries"); entries && entries->is_array()) {
        for (const auto& e : *entries) {
            const std::string* kind = string_member(e, "kind");
            if (!kind || *kind != "file") continue;
            ++files;
            if (const std::string* d = string_member(e, "weave_digest")) digests.insert(*d);
        }
    }
    h.unique_drifts = saturate32(digests.size());
    h.cloud_copy = files > 0;
    h.risk_flags = {"telemetry_incomplete"};
    // The two extra flags are added only when the cloud has files and this device has no local
    // database; an empty channel does not raise them.
    if (!h.local_copy && h.cloud_copy) {
        h.risk_flags.emplace_back("single_copy");
        h.risk_flags.emplace_back("no_offsite");
    }
    h.estimated = true;
    return h;
}

Outcome<std::vector<DirEntry>> VeskMobile::directory_using(std::string_view folder,
                                                           const vesk::transfer::Client& client) const {
    auto current = fetch_current_using(client);
    if (!current) return std::unexpected(std::move(current).error());
    const json::Value* entries = member(*current, "entries");
    if (!entries || !entries->is_array()) return failure(Kind::Protocol, std::string(NO_ENTRIES));
    return direct_children(*entries, folder);
}

Outcome<std::vector<DirEntry>> VeskMobile::list_directory(std::string_view folder) const {
    return directory_using(folder, client());
}

Outcome<std::vector<TrashEntry>> VeskMobile::trash_items() const {
    auto reply = client().get_json("trash");
    if (!reply) return mapped(reply.error());
    const json::Value* files = member(*reply, "files");
    if (!files || !files->is_array()) return failure(Kind::Protocol, std::string(NO_TRASH_FILES));
    std::vector<TrashEntry> out;
    // Items without a usable id are left out without failing the whole list, and the order of the
    // reply is kept.
    for (const auto& item : *files)
        if (auto t = trash_entry(item)) out.push_back(std::move(*t));
    return out;
}

Outcome<bool> VeskMobile::restore_trash(std::string_view id) const {
    // The id becomes part of the request path, so anything but exactly 32 hex digits is refused
    // before a request is made; a slash or a dot could otherwise change which path is addressed.
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), is_hex))
        return failure(Kind::InvalidConfig, std::string(BAD_TRASH_ID));
    auto reply = client().post_json(fmt::format("trash/{}/restore", id), json::Value::object());
    if (!reply) return mapped(reply.error());
    return true;
}

Outcome<std::string> VeskMobile::pairing_code() const {
    auto reply = client().post_json("byos/claims", json::Value::object());
    if (!reply) return mapped(reply.error());
    const std::string* code = string_member(*reply, "code");
    // Only a missing or non-string code fails; the text itself is passed on unchecked.
    if (!code) return failure(Kind::Protocol, std::string(NO_PAIRING_CODE));
    return *code;
}

// ---- single files ----

Outcome<vesk::weave::Weave> VeskMobile::weave_for(std::string_view remote_path) const {
    // The listing is fetched on every call, even when the weave is cached. That keeps the cache
    // from going stale: a changed file is listed under a new digest, and the old entry is simply
    // not looked up.
    auto current = fetch_current();
    if (!current) return std::unexpected(std::move(current).error());
    const json::Value* entries = member(*current, "entries");
    if (!entries || !entries->is_array()) return failure(Kind::Protocol, std::string(NO_ENTRIES));
    const json::Value* found = nullptr;
    for (const auto& e : *entries) {
        const std::string* path = string_member(e, "path");
        if (path && *path == remote_path) {
            found = &e;
            break;
        }
    }
    // `digest` points into `current`, which must stay alive and unchanged to the end of the
    // method. An entry without a digest, such as a folder, ends as NotFound just like an unlisted
    // path.
    const std::string* digest = found ? string_member(*found, "weave_digest") : nullptr;
    if (!digest) return failure(Kind::NotFound, fmt::format("云端不存在文件：{}", remote_path));

    // The value is copied out so that the lock is released before any request. Two layers come
    // back: the outer one fails on a poisoned lock, the inner one is empty on a cache miss.
    auto cached = state_->with([&](MobileState& cache) -> std::optional<json::Value> {
        auto it = cache.find(*digest);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (!cached) return std::unexpected(std::move(cached).error());
    json::Value value;
    if (*cached) {
        value = std::move(**cached);
    } else {
        auto fetched = client().get_weave(*digest);
        if (!fetched) return mapped(fetched.error());
        value = std::move(*fetched);
        // Two callers may miss at the same time and both fetch; the later one just overwrites the
        // entry under the same digest. The value is copied in, because it is still parsed below.
        auto stored = state_->with([&](MobileState& cache) { cache.insert_or_assign(*digest, value); });
        if (!stored) return std::unexpected(std::move(stored).error());
    }

    auto weave = vesk::weave::Weave::from_json(value);
    if (!weave) return failure(Kind::Protocol, weave.error().message());
    if (auto plain = weave->require_decryption_key(false); !plain) return failure(Kind::Protocol, plain.error().message());
    return std::move(*weave);
}

Outcome<std::uint64_t> VeskMobile::download_file_with_selection(std::string_view remote_path,
                                                                std::string_view destination) const {
    auto weave = weave_for(remote_path);
    if (!weave) return std::unexpected(std::move(weave).error());
    // Created only once the weave is known, so an unlisted path fails before anything is prepared
    // at the destination.
    auto writer = vesk::settle::AtomicStreamWriter::create(std::filesystem::path(std::string(destination)));
    if (!writer) return failure(Kind::Io, writer.error().message());
    auto staged = vesk::ebb::download_to_stage(client(), *writer, weave->drifts, SINGLE_FILE_BATCH, nullptr);
    if (!staged) return mapped(staged.error());  // the writer removes its temporary file
    // The landing consumes the writer and takes the whole-file digest from the weave, so it comes
    // after every chunk is staged.
    auto landed = std::move(*writer).commit_checked(weave->whole, true);
    if (!landed) return failure(Kind::Io, landed.error().message());
    return landed->written;
}

Outcome<std::string> VeskMobile::read_file_chunk_with_selection(std::string_view remote_path, std::uint64_t offset,
                                                                std::uint64_t length) const {
    // Returns before any request, so a zero length succeeds even for a path that is not listed.
    if (length == 0) return std::string();
    auto weave = weave_for(remote_path);
    if (!weave) return std::unexpected(std::move(weave).error());

    std::uint64_t want = std::min(length, CHUNK_READ_LIMIT);
    // offset + want could wrap around for a huge offset, so the sum is tested by subtraction and
    // pinned to the maximum.
    std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - want
                            ? std::numeric_limits<std::uint64_t>::max()
                            : offset + want;
    // With size 100, offset 90 and length 50, `end` is 140 and `stop` becomes 100, so 10 bytes
    // come back. An offset at or past the end gives an empty string, not a failure.
    std::uint64_t stop = std::min(end, weave->size);
    if (offset >= stop) return std::string();

    // The chunks that cover [offset, stop), in body order.
    std::vector<const vesk::drift::DriftRef*> selected;
    std::uint64_t first_start = 0;
    // Wider than 64 bits so that adding up lengths taken from the weave cannot wrap.
    unsigned __int128 start = 0;
    for (const auto& chunk : weave->drifts) {
        unsigned __int128 chunk_end = start + vesk::ebb::plain_length(chunk);
        // Picks chunks that overlap the range. With three chunks of 100 bytes, offset 150 and stop
        // 250, the first ends at 100 and is passed over, the second sets first_start to 100, and
        // the third is taken and ends the loop.
        if (start < stop && chunk_end > offset) {
            if (selected.empty()) first_start = static_cast<std::uint64_t>(start);
            selected.push_back(&chunk);
        }
        if (chunk_end >= stop) break;
        start = chunk_end;
    }
    if (selected.empty()) return std::string();

    std::vector<std::string> digests;
    digests.reserve(selected.size());
    for (const auto* chunk : selected) digests.push_back(chunk->digest);
    vesk::transfer::FrameCollector collect{selected.size(), 0, {}};
    auto streamed = client().ebb_stream_with_batch(
        digests, SINGLE_FILE_BATCH, [&](std::uint64_t index, std::string_view frame) -> vesk::Status {
            // Runs before `selected[index]` is read, so a frame that the collector rejects never
            // gets that far.
            VESK_TRY(collect.push(index, frame));
            // A frame of another length would shift every byte after it.
            if (frame.size() != selected[index]->bytes)
                return std::unexpected(vesk::transfer::TransferError::protocol(std::string(FRAME_LENGTH)));
            return {};
        });
    if (!streamed) return mapped(streamed.error());
    const std::string& buffer = collect.output;
    // `first_start` is at most `offset` and below `stop`, so neither subtraction can go below
    // zero. In the example above the buffer holds 200 bytes, 150 are needed, and the result is the
    // 100 bytes from position 50.
    if (buffer.size() < stop - first_start) return failure(Kind::Protocol, std::string(RANGE_SHORT));
    return buffer.substr(offset - first_start, stop - offset);
}

Outcome<UploadOutcome> VeskMobile::upload_file_with_policy(std::string_view local_path,
                                                           std::string_view remote_path) const {
    using vesk::commands::LocalFileVersion;
    if (!safe_remote_path(remote_path)) return failure(Kind::InvalidConfig, std::string(UNSAFE_REMOTE_PATH));
    const std::filesystem::path local{std::string(local_path)};
    auto changed = [&] { return failure(Kind::Io, fmt::format(fmt::runtime(UPLOAD_CHANGED), local_path)); };

    // First pass: the chunks, the length and the whole digest of the file as it is now.
    auto file = vesk::commands::open_local_file(local);
    if (!file) return failure(Kind::Io, file.error().message());
    // Taken from the open descriptor, not the path, so it describes the very file being read.
    // Every later version check compares with this one.
    auto version = LocalFileVersion::from_file(file->fd());
    if (!version) return failure(Kind::Io, version.error().message());
    vesk::weave::Weave weave;
    weave.path = std::string(remote_path);
    {
        vesk::drift::Hasher whole;
        vesk::drift::SplitStream chunks(*file);
        while (auto chunk = chunks.next()) {
            whole.update(chunk->second);
            weave.size += chunk->first.bytes;
            weave.drifts.push_back(std::move(chunk->first));
        }
        // The loop ends both at the end of the file and on a read error; finish() tells them
        // apart. Without it, a partly read file would pass as a shorter one.
        if (auto read = chunks.finish(); !read) return failure(Kind::Io, read.error().message());
        weave.whole = whole.finish_hex();
    }
    // Catches a write during the first pass, when the digests could mix old and new content.
    if (auto after = LocalFileVersion::from_file(file->fd()); !after || *after != *version) return changed();
    if (auto valid = weave.validate(); !valid) return failure(Kind::Protocol, valid.error().message());

    // Each digest is asked about once, in order of first use: chunks A, B, A give A, B.
    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (const auto& d : weave.drifts)
        if (seen.insert(d.digest).second) wanted.push_back(d.digest);
    auto missing = client().sound(wanted);
    if (!missing) return mapped(missing.error());
    // Only digests of this file matter; anything else the service names is not ours to send.
    std::unordered_set<std::string> lacking;
    for (auto& d : *missing)
        if (seen.contains(d)) lacking.insert(std::move(d));

    // Second pass: send what the service lacks, from the same version of the file, chunk for chunk.
    std::uint64_t uploads = 0;
    if (!lacking.empty()) {
        // Opening by path again may reach a different file if the name was replaced meanwhile,
        // hence the version comparison before any chunk is read.
        auto again = vesk::commands::open_local_file(local);
        if (!again) return failure(Kind::Io, again.error().message());
        auto reopened = LocalFileVersion::from_file(again->fd());
        if (!reopened) return failure(Kind::Io, reopened.error().message());
        if (*reopened != *version) return changed();
        std::unordered_set<std::string> sent;
        std::size_t index = 0;
        bool same = true;
        {
            vesk::drift::SplitStream chunks(*again);
            while (auto chunk = chunks.next()) {
                // The index test comes first, so a file that has grown cannot read past the
                // recorded chunks. Comparing the whole reference stops the pass at the first chunk
                // that differs, before it is sent.
                if (index >= weave.drifts.size() || chunk->first != weave.drifts[index]) {
                    same = false;
                    break;
                }
                ++index;
                if (!lacking.contains(chunk->first.digest)) continue;
                if (auto put = client().put_drift(chunk->first.digest, chunk->second); !put) return mapped(put.error());
                ++uploads;
                sent.insert(chunk->first.digest);
            }
            // After an early break the stream has not reached its end, so finish() is asked only
            // when the loop ran out by itself.
            if (same)
                if (auto read = chunks.finish(); !read) return failure(Kind::Io, read.error().message());
        }
        auto after = LocalFileVersion::from_file(again->fd());
        // A shorter file stops matching at the index count, a late write at the version, and the
        // last test makes sure that each lacking digest was sent. Failing here returns before the
        // weave or a listing is posted.
        same = same && index == weave.drifts.size() && after && *after == *version &&
               std::all_of(lacking.begin(), lacking.end(), [&](const std::string& d) { return sent.contains(d); });
        if (!same) return changed();
    }

    auto weave_id = client().post_weave(weave);
    if (!weave_id) return mapped(weave_id.error());

    // Read only now, after the slow transfers, so the new listing builds on a recent one.
    auto current = fetch_current();
    if (!current) return std::unexpected(std::move(current).error());
    // The id of the listing this edit is based on, sent along with the new one; it stays empty
    // when the reply has no id.
    std::optional<std::string> parent;
    if (const std::string* id = string_member(*current, "id")) parent = *id;
    json::Value entries = json::Value::array();
    // The key is checked first because operator[] on a mutable JSON object would insert a null for
    // a missing key. Without an array, the new listing starts from an empty one.
    if (json::Value* listed = current->is_object() && current->contains("entries") ? &(*current)["entries"] : nullptr;
        listed && listed->is_array())
        entries = std::move(*listed);
    json::Value entry = json::Value::object();
    entry["kind"] = "file";
    // The time of this upload, not the modification time of the local file.
    entry["mtime_ns"] = now_ns();
    entry["path"] = std::string(remote_path);
    entry["size"] = weave.size;
    entry["weave_digest"] = *weave_id;
    // An existing entry is replaced whole and keeps its position, so no field of the former
    // version carries over; a new path goes to the end.
    auto same_path = std::find_if(entries.begin(), entries.end(), [&](const json::Value& e) {
        const std::string* path = string_member(e, "path");
        return path && *path == remote_path;
    });
    if (same_path != entries.end()) *same_path = std::move(entry);
    else entries.push_back(std::move(entry));

    auto committed = client().post_current(config_.channel, parent, std::move(entries));
    if (!committed) return mapped(committed.error());
    return UploadOutcome{*weave_id, *committed, saturate32(uploads)};
}

}  // namespace vesk_ffi
