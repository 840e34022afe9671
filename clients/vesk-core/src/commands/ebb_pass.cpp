// The download pass: classification of the listed files, batches, staging and landing.
#include "commands/ebb_pass.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "activity.h"
#include "commands/catalog.h"
#include "commands/console.h"
#include "commands/open_edits.h"
#include "commands/priority.h"
#include "commands/upload_scan.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "ebb.h"
#include "listing_store.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"
#include "text.h"

namespace vesk::commands {

namespace fs = std::filesystem;

namespace {

RetainedKey reuse_key(const weave::Weave& w) { return {w.size, text::ascii_lower(w.whole)}; }

std::string mb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

Status create_listed_directory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::from_errno(ec.value(), dir.native()));
    return {};
}

// A failure of a step that the pass reports under its own text; a stop of the round (its
// "interrupted" errors) passes through unchanged, so a cancel is never counted as a failure.
Error with_text(Error error, std::string text) {
    if (error.kind() == ErrorKind::Interrupted) return error;
    return cli_err(std::move(text));
}

// What the journal of a batch holds for one file: its path, the staged file that is about to
// land there (device, inode, modification time, size) and the weave digest and revision of its
// row.
json::Value landing_record(std::string_view path, const platform::FileMeta& staged,
                           const std::optional<std::string>& digest, const std::optional<std::string>& current_id) {
    json::Value record = json::Value::object();
    record["path"] = path;
    record["device"] = staged.dev;
    record["inode"] = staged.ino;
    record["mtime_ns"] = mtime_ns(staged);
    record["size"] = staged.size;
    record["weave_digest"] = digest ? json::Value(*digest) : json::Value(nullptr);
    record["current_id"] = current_id ? json::Value(*current_id) : json::Value(nullptr);
    return record;
}

// What the pass sees at a listed path: where the folder's cursor reaches the path's directory,
// the no-follow status of the entry there (nothing on the way is then what the checked join
// refuses); otherwise the checked join of the path, and the entry is looked at by its disk path.
struct Sight {
    // The entry's status, when the cursor reached it.
    std::optional<platform::FileMeta> meta;
    // Nothing stands at the path, as the cursor saw it.
    bool missing = false;
    // The checked join, when the cursor did not reach the path.
    std::optional<fs::path> disk;
};

Result<Sight> look(FolderCursor& cursor, const SyncRoot& root, std::string_view path) {
    std::string_view name;
    if (const platform::DirHandle* dir = cursor.parent(path, name)) {
        auto meta = dir->lstat_at(name);
        // A link and the state directory are left to the join, which refuses them.
        if (meta && !meta->is_symlink() && !cursor.is_state_directory(*meta)) return Sight{std::move(*meta), false, {}};
        if (!meta && meta.error().kind() == ErrorKind::NotFound) return Sight{std::nullopt, true, {}};
    }
    VESK_ASSIGN(fs::path disk, root.join(path));
    return Sight{std::nullopt, false, std::move(disk)};
}

// The disk path of what the pass saw, for reading the file.
Result<fs::path> disk_of(const Sight& sight, const SyncRoot& root, std::string_view path) {
    if (sight.disk) return *sight.disk;
    return root.join(path);
}

// The stamp of a listed file's path, as `observed_file_stamp` gives it.
Result<std::optional<ObservedStamp>> stamp_of(const Sight& sight) {
    if (sight.disk) return observed_file_stamp(*sight.disk);
    if (sight.missing) return std::optional<ObservedStamp>{};
    if (!sight.meta->is_file()) return fail(ErrorKind::InvalidData, std::string(NOT_A_REGULAR_FILE));
    return std::optional<ObservedStamp>(
        ObservedStamp{static_cast<std::uint64_t>(mtime_ns(*sight.meta)), sight.meta->size});
}

// The version of a listed file whose stamp showed a regular file: of the very status call that
// gave the stamp when the cursor reached it.
Result<LocalFileVersion> version_of(const Sight& sight) {
    if (sight.meta) return LocalFileVersion::from_metadata(*sight.meta);
    return LocalFileVersion::from_path(*sight.disk);
}

// What follows the last "/" of a receipt: its whole, where the whole holds no "/". A receipt equal
// to the head of a version and then this tail, whose tail is a whole, is that version's receipt
// of that whole; for a whole that holds a "/" it never is, and such a file is looked at again.
std::string_view receipt_tail(std::string_view receipt) {
    return receipt.substr(receipt.rfind('/') + 1);
}

// A journalled landing: the row it gets and the identity of the staged file.
struct Landing {
    anchor::Entry row;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The journalled landing of a record, when the record is well formed.
std::optional<Landing> landing_of(const json::Value& r) {
    auto number = [&r](std::string_view name) -> const json::Value* {
        auto it = r.find(name);
        return it != r.end() && it->is_number_unsigned() ? &*it : nullptr;
    };
    auto optional_text = [&r](std::string_view name, std::optional<std::string>& out) {
        auto it = r.find(name);
        if (it == r.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!r.is_object() || !json::string_member(r, "path")) return std::nullopt;
    const json::Value* device = number("device");
    const json::Value* inode = number("inode");
    const json::Value* size = number("size");
    auto mtime = r.find("mtime_ns");
    if (!device || !inode || !size || mtime == r.end() || !mtime->is_number_integer()) return std::nullopt;
    anchor::Entry row;
    row.path = *json::string_member(r, "path");
    row.kind = "file";
    row.mtime_ns = mtime->get<std::int64_t>();
    row.size = size->get<std::uint64_t>();
    if (!optional_text("weave_digest", row.weave_digest) || !optional_text("current_id", row.current_id))
        return std::nullopt;
    return Landing{std::move(row), device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
}

// A few threads that take part with the thread that made them in the jobs of one pass. They
// start with the crew and are joined when it is destroyed, so none outlives the pass; a crew of
// no threads runs every job on the caller alone.
class Crew {
public:
    explicit Crew(std::size_t threads) {
        threads_.reserve(threads);
        for (std::size_t t = 1; t <= threads; ++t) {
            try {
                threads_.emplace_back([this, t] { serve(t); });
            } catch (const std::system_error&) {
                // A thread the system does not start leaves its share to the others.
                break;
            }
        }
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        threads_.clear();
    }

    // The threads that take part in a job, the caller (thread 0) included.
    std::size_t size() const { return threads_.size() + 1; }

    // Calls `work(thread, begin, end)` for spans of at most `span` items that cover [0, count)
    // once, spread over the crew and the caller, and returns when every span is done. A thread
    // that wakes late finds the work taken and goes back to waiting.
    template <class Work>
    void run(std::size_t count, std::size_t span, Work&& work) {
        Job job{count, span, (count + span - 1) / span, [&work](std::size_t t, std::size_t b, std::size_t e) {
                    work(t, b, e);
                }};
        if (!threads_.empty() && job.spans > 1) {
            {
                std::lock_guard lock(mutex_);
                job_ = &job;
                ++generation_;
            }
            wake_.notify_all();
        }
        take(job, 0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&job] { return job.finished == job.spans && job.helping == 0; });
        job_ = nullptr;
    }

private:
    struct Job {
        std::size_t count;
        std::size_t span;
        std::size_t spans;
        std::function<void(std::size_t, std::size_t, std::size_t)> work;
        std::atomic<std::size_t> next{0};
        // Under the crew's mutex: spans done, and crew threads inside `take`.
        std::size_t finished = 0;
        std::size_t helping = 0;
    };

    void take(Job& job, std::size_t thread) {
        for (;;) {
            std::size_t begin = job.next.fetch_add(job.span);
            if (begin >= job.count) return;
            job.work(thread, begin, std::min(job.count, begin + job.span));
            std::lock_guard lock(mutex_);
            if (++job.finished == job.spans) done_.notify_all();
        }
    }

    void serve(std::size_t thread) {
        std::uint64_t seen = 0;
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
                if (!job) continue;
                ++job->helping;
            }
            take(*job, thread);
            std::lock_guard lock(mutex_);
            if (--job->helping == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    // Last, so that the threads are joined before anything they read goes.
    std::vector<std::jthread> threads_;
};

// The threads beside the caller's that share the checks of `items` entries: one for every
// `EBB_SHARED_CHECK_FILES`, at most `EBB_SHARED_CHECK_THREADS`, and never more than the processors
// beside the caller's.
std::size_t crew_helpers(std::size_t items) {
    std::size_t helpers = std::min(EBB_SHARED_CHECK_THREADS, items / EBB_SHARED_CHECK_FILES);
    if (const unsigned processors = std::thread::hardware_concurrency(); processors > 0)
        helpers = std::min<std::size_t>(helpers, processors - 1);
    return helpers;
}

// Whether `meta` is a regular file with the stamp of `row`.
bool has_row_stamp(const platform::FileMeta& meta, const anchor::Row& row) {
    return meta.is_file() && static_cast<std::uint64_t>(mtime_ns(meta)) == static_cast<std::uint64_t>(row.mtime_ns()) &&
           meta.size == row.size();
}

// `error` with `cause` added at the end of its chain of causes.
Error with_last_cause(Error error, Error cause) {
    if (const Error* inner = error.cause()) return error.set_cause(with_last_cause(*inner, std::move(cause)));
    return error.set_cause(std::move(cause));
}

// The paths of a set of texts, looked up by a view of the text: the set's order is the byte order
// that the search needs.
class SortedPaths {
public:
    explicit SortedPaths(const std::set<std::string>& paths) : paths_(paths.begin(), paths.end()) {}
    bool contains(std::string_view path) const { return std::binary_search(paths_.begin(), paths_.end(), path); }

private:
    std::vector<std::string_view> paths_;
};

// The failure of a listing entry without a text "path", as reading that member of the entry
// gives it.
Error without_path(const listing::ListingView& current, std::size_t index) {
    const json::Value entry = current.value(index);
    // The view reads no text "path" exactly where the value holds none, so the read fails; it
    // would otherwise fail as that of a value without the member.
    auto path = string_field_text(entry, "path");
    return path ? string_field_text(json::Value(), "path").error() : std::move(path).error();
}

// The inline "weave" of a listing entry (one the listing gives no digest for), where it has one.
// A record of a compact listing holds no "weave": only an entry it keeps as a value can.
const json::Value* listed_weave(const listing::ListingView& current, std::size_t index) {
    const json::Value* entry = current.entry_value(index);
    if (!entry) entry = current.kept(index);
    if (!entry || !entry->is_object()) return nullptr;
    auto weave = entry->find("weave");
    return weave == entry->end() ? nullptr : &*weave;
}

// The state of one pass.
struct Pass {
    const RoundContext& round;
    const SyncRoot& root;
    const EbbContext& context;
    transfer::Client client;
    anchor::Anchor& anchor;
    const open_edits::Store& store;
    open_edits::linked::LinkedFiles linked;
    std::string device;
    fs::path staging;
    fs::path catalog_path;
    // The catalog, loaded by the pass at one place before the first step that can read it (see
    // `run_ebb`); a pass whose listed files all come out vouched never loads it, and reads none
    // of it.
    std::optional<Catalog> loaded_catalog{};
    bool catalog_changed = false;
    std::optional<std::string> listing_id{};
    LocalBodyIndex index{};
    EbbCounters counters{};
    // The listing entry's weave digest of each task, for its anchor row.
    std::vector<std::optional<std::string>> task_digests{};

    // The catalog, loaded from its file when it is first asked for. `run_ebb` asks for it at one
    // place before any other step can; a read that comes first all the same costs a load, and
    // never takes an empty catalog for what the file holds.
    Result<Catalog*> catalog() {
        if (!loaded_catalog) {
            VESK_ASSIGN(loaded_catalog, load_catalog(catalog_path));
        }
        return &*loaded_catalog;
    }
    Status run_batches(std::vector<EbbTask>& tasks);
    Status run_batch(std::span<EbbTask> batch, std::span<const std::optional<std::string>> digests,
                     std::size_t total);
    // The writer for the cloud path `cloud` (disk path `target`): its directories are opened from
    // the folder one at a time, never through a link, and the body lands in the one so reached.
    Result<settle::AtomicStreamWriter> new_writer(const fs::path& target, std::string_view cloud) {
        VESK_ASSIGN(platform::DirHandle folder, root.open_folder());
        return settle::AtomicStreamWriter::create_beneath(folder, root.disk_relative(cloud), target, staging);
    }
    Status download_slots(std::span<EbbTask> batch, std::vector<std::optional<settle::AtomicStreamWriter>>& writers,
                          const std::vector<bool>& satisfied);
    Result<std::uint64_t> download_single(EbbTask& task, const fs::path& target,
                                          std::optional<settle::AtomicStreamWriter>& writer);
    // In a full round, a task's file found changed since it was observed repeats the attempt
    // (noted in the round's scans); any other failure is returned as it is.
    Status restless(const EbbTask& task, Status status) const;
};

// A file that changed while the pass looked at it: noted in the round's scans, and the attempt
// repeated, so that a file that never stops changing is held back by a later attempt.
Error changed_under_pass(UploadScans& scans, std::string_view path) {
    scans.note_restless(path);
    return priority::recheck();
}

Status Pass::restless(const EbbTask& task, Status status) const {
    if (!status && context.scans && is_local_file_changed(status.error()))
        return fail(changed_under_pass(*context.scans, task.path));
    return status;
}

// The prior version of a prior candidate, when the catalog still describes the observed file.
std::optional<weave::Weave> prior_weave(const EbbTask& task, const AnchorByPath& anchor, const Catalog& catalog) {
    auto a = anchor.find(task.path);
    const auto digest = a == anchor.end() ? std::nullopt : a->weave_digest();
    if (!digest) return std::nullopt;
    auto read = catalog.weave(*digest);
    if (!read || !*read) return std::nullopt;
    weave::Weave& prior = **read;
    if (prior.path != task.path || prior.size != task.observed->version.size ||
        !text::equal_ignore_ascii_case(prior.whole, task.observed->whole) || !prior.validate())
        return std::nullopt;
    return std::move(prior);
}

Result<std::uint64_t> Pass::download_single(EbbTask& task, const fs::path& target,
                                            std::optional<settle::AtomicStreamWriter>& writer) {
    std::uint64_t reused = 0;
    if (task.prior_candidate()) {
        VESK_ASSIGN(const Catalog* loaded, catalog());
        if (auto prior = prior_weave(task, context.anchor_entries, *loaded)) {
            VESK_ASSIGN(io::FdReader file, open_local_file(target));
            VESK_ASSIGN(LocalFileVersion version, LocalFileVersion::from_file(file.fd()));
            if (version != task.observed->version) VESK_TRY(restless(task, fail(local_file_changed(task.path))));
            ebb::PriorVersion pv{&file, prior->drifts};
            auto with_prior = ebb::download_with_prior(client, *writer, task.weave.drifts, ebb::STAGE_BATCH, pv, &root);
            VESK_ASSIGN(ebb::StageResult staged, std::move(with_prior));
            counters.chunks_downloaded += staged.frames;
            counters.body_bytes_downloaded += staged.bytes;
            reused = staged.reused;
            if (reused == 0 || writer->matches_content(task.weave.size, task.weave.whole)) return reused;
            // The prior file may have changed while it was read.
            VESK_TRY(restless(task, check_file_version(target, task.path, task.observed->version)));
            writer.reset();
            VESK_ASSIGN(auto fresh, new_writer(target, task.path));
            writer.emplace(std::move(fresh));
            reused = 0;
        }
    }
    auto staged = ebb::download_to_stage(client, *writer, task.weave.drifts, ebb::STAGE_BATCH, &root);
    if (!staged) {
        Error e = std::move(staged).error();
        std::string text = fmt::format("大文件流式落地失败 {}: {}", task.path, e.message());
        return fail(with_text(std::move(e), std::move(text)));
    }
    counters.chunks_downloaded += staged->frames;
    counters.body_bytes_downloaded += staged->bytes;
    return reused;
}

Status Pass::download_slots(std::span<EbbTask> batch, std::vector<std::optional<settle::AtomicStreamWriter>>& writers,
                            const std::vector<bool>& satisfied) {
    // Each distinct chunk once; its declared length (first occurrence) bounds what its slot takes,
    // so a server that sends more than a chunk declares can never grow the slots past the batch's
    // bound.
    std::vector<std::string> digests;
    transfer::Client::EbbSlots slots;
    std::vector<std::size_t> owner;
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t t = 0; t < batch.size(); ++t) {
        if (satisfied[t]) continue;
        for (const auto& chunk : batch[t].weave.drifts) {
            if (position.try_emplace(chunk.digest, digests.size()).second) {
                digests.push_back(chunk.digest);
                slots.limits.push_back(chunk.bytes);
                owner.push_back(t);
            }
        }
    }
    counters.chunks_downloaded += digests.size();
    slots.frames.resize(digests.size());
    auto frames = client.ebb_stream(digests, root, slots, counters.body_bytes_downloaded);
    if (slots.overlong) {
        const auto& [slot, length] = *slots.overlong;
        return fail(cli_err(fmt::format("drift 长度不符 {}：期望 {} 实得 {}", batch[owner[slot]].path,
                                        slots.limits[slot], length)));
    }
    if (!frames) return fail(std::move(frames).error());
    if (*frames != digests.size())
        return fail(cli_err(fmt::format("ebb 帧数({})与请求 drift 数({})不一致", *frames, digests.size())));

    for (std::size_t t = 0; t < batch.size(); ++t) {
        if (satisfied[t]) continue;
        for (const auto& chunk : batch[t].weave.drifts) {
            const auto& slot = slots.frames[position.at(chunk.digest)];
            if (!slot) return fail(cli_err(fmt::format("ebb 未返回 drift：{}", chunk.digest)));
            if (slot->size() != chunk.bytes)
                return fail(cli_err(
                    fmt::format("drift 长度不符 {}：期望 {} 实得 {}", batch[t].path, chunk.bytes, slot->size())));
            if (auto st = writers[t]->write_all(*slot); !st)
                return fail(cli_err(fmt::format("写入临时文件失败 {}: {}", batch[t].path, st.error().message())));
        }
    }
    return {};
}

Status Pass::run_batch(std::span<EbbTask> batch, std::span<const std::optional<std::string>> digests,
                       std::size_t total) {
    std::vector<std::optional<settle::AtomicStreamWriter>> writers(batch.size());
    std::vector<bool> satisfied(batch.size(), false);
    std::vector<fs::path> targets(batch.size());

    for (std::size_t t = 0; t < batch.size(); ++t) {
        EbbTask& task = batch[t];
        VESK_TRY(root.check());
        VESK_ASSIGN(targets[t], root.join(task.path));
        if (task.observed)
            VESK_TRY(restless(task, check_file_version(targets[t], task.path, task.observed->version)));
        else
            VESK_TRY(restless(task, check_observed_file(targets[t], task.path, std::nullopt)));
        VESK_ASSIGN(auto writer, new_writer(targets[t], task.path));
        writers[t].emplace(std::move(writer));

        RetainedKey key = reuse_key(task.weave);
        BodyTarget want{task.weave.size, task.weave.whole};
        if (auto r = context.retained.find(key); r != context.retained.end()) {
            VESK_ASSIGN(satisfied[t], r->second.stage(root, want, *writers[t]));
        } else if (auto i = index.find(key); i != index.end() && i->second != task.path) {
            if (auto handle = open_local_body(root, i->second, task.weave.size)) {
                VESK_ASSIGN(satisfied[t], stage_local_body(root, std::move(*handle), want, *writers[t]));
            }
        }
        if (!satisfied[t]) {
            index.erase(key);
            if (writers[t]->written() > 0) {
                writers[t].reset();
                VESK_ASSIGN(auto fresh, new_writer(targets[t], task.path));
                writers[t].emplace(std::move(fresh));
            }
        }
    }

    std::uint64_t reused_prior = 0;
    if (batch.size() == 1) {
        if (!satisfied[0]) {
            VESK_ASSIGN(reused_prior, download_single(batch[0], targets[0], writers[0]));
        }
    } else if (std::find(satisfied.begin(), satisfied.end(), false) != satisfied.end()) {
        VESK_TRY(download_slots(batch, writers, satisfied));
    }

    // Every body of the batch is made durable and written down before the first one lands, so a
    // round killed between a landing and the batch's rows leaves the next round a record of what
    // it landed (`recover_landings`). The weaves the rows name are saved first as well.
    {
        json::Value journal = json::Value::array();
        for (std::size_t t = 0; t < batch.size(); ++t) {
            VESK_ASSIGN(platform::FileMeta staged, writers[t]->make_durable());
            journal.push_back(landing_record(batch[t].path, staged, digests[t], listing_id));
        }
        if (catalog_changed) {
            VESK_ASSIGN(const Catalog* changed, catalog());
            VESK_TRY(save_catalog(catalog_path, *changed));
            catalog_changed = false;
        }
        VESK_TRY(anchor.meta_set(anchor::DOWNLOAD_LANDINGS, json::dump(journal)));
    }

    std::vector<anchor::Entry> landed;
    // Whatever this batch landed before a failure is recorded all the same (and the journal
    // dropped with it); when that record fails too, its error goes along as the cause of the
    // batch's failure, and the journal stays for the next attempt.
    auto record_landed = [&](Error failure) -> Error {
        auto recorded = anchor.upsert_many_dropping(landed, anchor::DOWNLOAD_LANDINGS);
        return recorded ? std::move(failure) : with_last_cause(std::move(failure), std::move(recorded).error());
    };
    for (std::size_t t = 0; t < batch.size(); ++t) {
        EbbTask& task = batch[t];
        std::optional<open_edits::Guard> guard;
        Result<settle::Landed> committed = [&]() -> Result<settle::Landed> {
            if (!task.observed)
                return commit_checked(std::move(*writers[t]), task.weave.whole, false, root, task.path);
            ReplacementContext ctx{root, task, store, guard};
            return commit_replacing(std::move(*writers[t]), task.weave.size, task.weave.whole, ctx);
        }();
        writers[t].reset();
        if (!committed) {
            guard.reset();
            Error e = std::move(committed).error();
            // A file that changed under its landing is repeated like one that changed under its
            // check: a later attempt holds it back if it never stops changing.
            if (context.scans && is_local_file_changed(e))
                return fail(record_landed(changed_under_pass(*context.scans, task.path)));
            std::string text = fmt::format("整文件校验/落地失败 {}: {}", task.path, e.message());
            return fail(record_landed(with_text(std::move(e), std::move(text))));
        }
        if (guard) {
            auto kept = std::move(*guard).finish(root, device, &linked);
            guard.reset();
            if (!kept) return fail(record_landed(std::move(kept).error()));
            if (*kept) counters.conflicts += 1;
        }
        index[RetainedKey{committed->written, text::ascii_lower(task.weave.whole)}] = task.path;
        if (satisfied[t]) {
            counters.reused_files += 1;
            activity::reused_file();
        }
        if (reused_prior > 0) activity::reused_prior_bytes(reused_prior);
        counters.landed_files += 1;
        counters.landed_bytes += committed->written;
        anchor::Entry entry;
        entry.path = task.path;
        entry.kind = "file";
        entry.mtime_ns = mtime_ns(committed->metadata);
        entry.size = committed->metadata.size;
        entry.weave_digest = digests[t];
        entry.current_id = listing_id;
        landed.push_back(std::move(entry));
    }
    VESK_TRY(anchor.upsert_many_dropping(landed, anchor::DOWNLOAD_LANDINGS));
    activity::progress("download", counters.landed_files, total);
    emit_phase("download", fmt::format("正在下载文件（已完成 {}/{} 份 · 已落地 {} MB）", counters.landed_files, total,
                                       mb(counters.landed_bytes)));
    return {};
}

Status Pass::run_batches(std::vector<EbbTask>& tasks) {
    std::span<EbbTask> all(tasks);
    for (std::size_t start = 0; start < tasks.size();) {
        std::size_t end = batch_end(all, start);
        VESK_TRY(run_batch(all.subspan(start, end - start),
                           std::span<const std::optional<std::string>>(task_digests).subspan(start, end - start),
                           tasks.size()));
        start = end;
    }
    return {};
}

}  // namespace

VouchedLooks VouchedLooks::take(const RoundContext& round, const SyncRoot& root, const AnchorByPath& rows) {
    VouchedLooks out;
    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    if (!volume) return out;
    out.device_ = volume->device;
    out.now_ = round.wall_clock()();
    Crew crew(crew_helpers(rows.size()));
    std::vector<std::optional<FolderCursor>> cursors(crew.size());
    for (auto& c : cursors)
        if (auto opened = FolderCursor::open(root)) c.emplace(std::move(*opened));
    // Each row's path text where it was found, by the row's place; the places left empty are
    // taken out afterwards.
    std::vector<const char*> found(rows.size(), nullptr);
    const auto first = rows.begin();
    crew.run(rows.size(), EBB_SHARE_SPAN, [&](std::size_t thread, std::size_t begin, std::size_t end) {
        if (!cursors[thread]) return;
        FolderCursor& reach = *cursors[thread];
        for (std::size_t i = begin; i < end; ++i) {
            const anchor::Row& a = first[static_cast<std::ptrdiff_t>(i)];
            if (a.kind() != "file") continue;
            const auto receipt = a.verified_file();
            if (!receipt) continue;
            std::string_view name;
            const platform::DirHandle* dir = reach.parent(a.path(), name);
            if (!dir) continue;
            auto meta = dir->lstat_at(name);
            if (!meta || !has_row_stamp(*meta, a)) continue;
            auto version = LocalFileVersion::from_metadata(*meta);
            if (!version) continue;
            if (!verified_files::Volume::receipt_is(volume, *version, receipt_tail(*receipt), out.now_, *receipt))
                continue;
            found[i] = a.path().data();
        }
    });
    std::erase(found, nullptr);
    std::sort(found.begin(), found.end(), std::less<>{});
    out.found_ = std::move(found);
    return out;
}

bool VouchedLooks::found(const anchor::Row& row) const {
    return std::binary_search(found_.begin(), found_.end(), row.path().data(), std::less<>{});
}

Result<settle::Landed> commit_checked(settle::AtomicStreamWriter&& writer, std::string_view expected_whole,
                                      bool replace, const SyncRoot& root, std::string_view relative) {
    auto check = [&]() -> Status {
        VESK_TRY(root.check());
        VESK_ASSIGN(fs::path target, root.join(relative));
        return check_observed_file(target, relative, std::nullopt);
    };
    return std::move(writer).commit_checked(expected_whole, replace, check);
}

Result<settle::Landed> commit_replacing(settle::AtomicStreamWriter&& writer, std::uint64_t expected_size,
                                        std::string_view expected_whole, ReplacementContext& context) {
    // Taken over here: every way out drops it, which removes the temporary file unless it landed.
    settle::AtomicStreamWriter self = std::move(writer);
    if (!self.matches_content(expected_size, expected_whole))
        return fail(ErrorKind::InvalidData, "整文件校验失败，原文件已保留");
    VESK_ASSIGN(platform::FileMeta meta, self.make_durable());
    const EbbTask& task = context.task;
    VESK_ASSIGN(fs::path target, context.root.join(task.path));
    // The name mapping may have changed during the round: the file the body was staged for is then
    // no longer the one at this name.
    if (target != self.target()) return fail(local_file_changed(task.path));
    if (!task.observed) return fail(local_file_changed(task.path));
    auto protected_file =
        context.store.protect(context.root, self.target(), task.path, *task.observed, self.fd(), task.keep_original);
    VESK_ASSIGN(open_edits::Guard guard, std::move(protected_file));
    VESK_TRY(guard.replace_beneath(self.temp_path(), context.root, task.path));
    context.guard.reset();
    context.guard.emplace(std::move(guard));
    self.mark_persisted();
    return settle::Landed{self.written(), meta};
}

Result<std::size_t> recover_landings(anchor::Anchor& anchor, const SyncRoot& root) {
    VESK_ASSIGN(std::optional<std::string> text, anchor.meta_get(anchor::DOWNLOAD_LANDINGS));
    if (!text) return 0;
    std::vector<anchor::Entry> rows;
    // An unreadable journal recognises nothing; it is dropped all the same.
    if (auto journal = json::parse(*text); journal && journal->is_array()) {
        for (const auto& record : *journal) {
            std::optional<Landing> landing = landing_of(record);
            if (!landing) continue;
            auto disk = root.join(landing->row.path);
            if (!disk) continue;
            // The very file the batch staged stands at its path: it landed, whatever was written
            // into it since (an edit of the landed version).
            auto meta = platform::lstat(*disk);
            if (!meta || !meta->is_file() || meta->dev != landing->device || meta->ino != landing->inode) continue;
            rows.push_back(std::move(landing->row));
        }
    }
    VESK_TRY(anchor.upsert_many_dropping(rows, anchor::DOWNLOAD_LANDINGS));
    return rows.size();
}

std::size_t batch_end(std::span<const EbbTask> tasks, std::size_t start) {
    if (start >= tasks.size()) return tasks.size();
    std::size_t end = start + 1;
    std::uint64_t sum = tasks[start].weave.size;
    bool first_prior = tasks[start].prior_candidate();
    while (end < tasks.size()) {
        const EbbTask& next = tasks[end];
        if (end - start >= EBB_BATCH_FILES || first_prior || next.prior_candidate()) break;
        if (sum > EBB_BATCH_BYTES || next.weave.size > EBB_BATCH_BYTES - sum) break;
        sum += next.weave.size;
        ++end;
    }
    return end;
}

Status prepare_staged_downloads(const fs::path& dir) {
    VESK_TRY(create_listed_directory(dir));
    VESK_ASSIGN(platform::FileMeta meta, platform::lstat(dir));
    if (!meta.is_dir()) return fail(ErrorKind::Other, std::string(STAGING_NOT_A_DIRECTORY));
    return {};
}

void clear_staged_leftovers(const fs::path& dir) {
    auto handle = platform::DirHandle::open(dir);
    if (!handle) return;
    auto names = handle->entries();
    if (!names) return;
    for (const auto& entry : *names) {
        if (!entry.name.starts_with(settle::TEMP_PREFIX)) continue;
        auto meta = handle->lstat_at(entry.name);
        if (meta && !meta->is_dir()) (void)platform::unlink(dir / entry.name);
    }
}

std::string ebb_summary(std::string_view channel, const EbbCounters& c, double seconds) {
    std::string out;
    auto line = [&out](std::string text) {
        out += text;
        out += '\n';
    };
    line(fmt::format("=== ebb 完成（channel: {}）===", channel));
    line(fmt::format("current 条目数  : {}", c.listing_entries));
    line(fmt::format("需落地文件数    : {}", c.tasks));
    line(fmt::format("下载 drift 数   : {}", c.chunks_downloaded));
    line(fmt::format("实际下载正文字节: {} B", c.body_bytes_downloaded));
    line(fmt::format("ORV_LOCAL_VERIFY checked_files={} checked_bytes={} cached_files={} cached_bytes={}",
                     c.checked_files, c.checked_bytes, c.cached_files, c.cached_bytes));
    line(fmt::format("本地复用文件数  : {}", c.reused_files));
    line(fmt::format("实际落地文件数  : {}", c.landed_files));
    line(fmt::format("落地字节数      : {} B", c.landed_bytes));
    line(fmt::format("冲突(eddy)数    : {}", c.conflicts));
    line(fmt::format("耗时            : {:.3f} s", seconds));
    return out;
}

Result<EbbOutcome> run_ebb(const RoundContext& round, const SyncRoot& root, const EbbContext& context) {
    auto started = std::chrono::steady_clock::now();
    const RoundSettings& settings = round.settings;
    const auto wall_now = round.wall_clock();
    VESK_TRY(settings.require_remote());
    const std::string& server = settings.remote.server;
    const std::string& user = settings.remote.user;
    const std::string& channel = settings.remote.channel;
    const std::string& device = settings.device;
    VESK_TRY(root.check());
    VESK_ASSIGN(fs::path state_dir, meta_dir(root.root, settings));
    const fs::path catalog_path = state_dir / CATALOG_FILE;
    const listing::ListingView& current = context.current;
    // What the re-check of the vouched files below needs of the catalog, whether each listed
    // file's entry has the whole of the file's receipt in the anchor, is read from its file without
    // loading it: a round whose listed files all come out vouched needs nothing more of it. For a
    // large listing that is read on a thread of its own from here on, while the store is opened and
    // the listing read and its vouched files looked at again, and its entries and the re-check of
    // those files below are shared out over a few threads. A file looked at again below is checked
    // against the anchor row of its path, the one asked here.
    auto read_wholes = [&current, &catalog_path, &rows = context.anchor_entries] {
        auto digest = [&current](std::size_t i) {
            const listing::ListingView::Texts read = current.texts(i);
            return read.kind == "file" ? read.weave_digest : std::nullopt;
        };
        auto receipt_whole = [&current, &rows](std::size_t i, std::string_view whole) {
            const auto path = current.text(i, listing::Name::Path);
            if (!path) return false;
            const auto row = rows.find(*path);
            if (row == rows.end()) return false;
            const auto receipt = row->verified_file();
            return receipt && receipt_tail(*receipt) == whole;
        };
        return CatalogWholes::read(catalog_path, current.size(), digest, receipt_whole);
    };
    std::optional<CatalogWholes> wholes;
    std::jthread loader;
    if (current.has_entry_array() && current.size() >= EBB_SHARED_CHECK_FILES) {
        try {
            loader = std::jthread([&wholes, &read_wholes] { wholes = read_wholes(); });
        } catch (const std::system_error&) {
        }
    }
    VESK_ASSIGN(anchor::Anchor anchor, open_sync_anchor(state_dir, settings));
    transfer::Client client = context.client;
    VESK_TRY(settings.refuse_encryption());
    VESK_ASSIGN(open_edits::Store store, open_edits::Store::create(state_dir, root, server, user, channel));
    emit_phase("download", "正在下载文件（正在准备文件清单）");
    std::optional<ignore::Rules> own_rules;
    if (!context.rules) {
        VESK_ASSIGN(own_rules, build_ignore_rules(settings));
    }
    const ignore::Rules& rules = context.rules ? *context.rules : *own_rules;

    if (!current.has_entry_array()) return fail(cli_err(MISSING_ENTRIES_ARRAY));
    const std::size_t entries = current.size();

    Pass pass{round,
              root,
              context,
              client,
              anchor,
              store,
              open_edits::linked::LinkedFiles{current, &rules, nullptr, state_dir},
              device,
              state_dir / STAGED_DOWNLOADS,
              catalog_path};
    pass.linked.client = &pass.client;
    pass.listing_id = json::text_member(current.head(), "id");
    EbbCounters& counters = pass.counters;
    counters.listing_entries = entries;
    const SortedPaths outgoing(context.outgoing);

    // What the passes below read of each entry is looked up once, by its place in the listing; a
    // missing path is refused where it is read, as before. Its "path" and "weave_digest" texts
    // are read from the listing by that place where they are needed, and not held here.
    enum class Kind : std::uint8_t { None, File, Dir, Other };
    struct Listed {
        // The anchor row of a file whose fresh look below matched that row and the walk, and
        // whose receipt then held that version's head (see `receipt_tail`); null otherwise.
        const anchor::Row* looked_row = nullptr;
        // The catalog entry of the digest, located once the catalog is loaded and holds what is
        // fetched for the listing.
        Catalog::Found found{};
        // "kind": absent or not text, "file", "dir", any other text.
        Kind kind = Kind::None;
        bool vouched = false;
        // Vouched, and neither a path the upload publishes nor one held back: counted as cached
        // where it was found so.
        bool cached = false;
        // Noted for the index of local bodies, which learns the body from the catalog entry.
        bool noted = false;
    };
    std::vector<Listed> listed(entries);
    auto path_at = [&current](std::size_t i) { return current.text(i, listing::Name::Path); };
    auto digest_at = [&current](std::size_t i) { return current.text(i, listing::Name::WeaveDigest); };
    VESK_ASSIGN(FolderCursor cursor, FolderCursor::open(root));
    std::optional<Crew> crew;
    crew.emplace(crew_helpers(entries));
    std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    // A vouched file may be taken again at any moment after the walk: its stamp equal to the
    // walk's, its version equal to the stamp, its receipt equal to the anchor's, its weave's
    // outline plain. That is done here too, ahead of the pass below, in two steps shared out
    // over the crew with the reading of the entries: each file is looked at afresh (each thread
    // reaches the folders through a cursor of its own; a look taken ahead stands for this one)
    // and its receipt checked against the version it has now, and with the wholes of the catalog
    // read, the receipt's whole is checked against its catalog entry's (and where the catalog is
    // loaded, each listed file's catalog entry is located for reading it below without a second
    // search). A file found so is accepted below without a second look, and any other is looked at
    // there as before.
    std::vector<std::optional<FolderCursor>> cursors(volume ? crew->size() : 0);
    for (auto& c : cursors)
        if (auto opened = FolderCursor::open(root)) c.emplace(std::move(*opened));
    const auto now = wall_now();
    // The looks taken ahead, where they stand for the ones taken now.
    const VouchedLooks* looked = context.looks && volume && context.looks->stand_for(volume->device, now)
                                     ? context.looks
                                     : nullptr;
    // The fresh look at the listed file `l` whose texts are `path` and `digest`, through the cursors
    // of the thread that takes it.
    auto look_again = [&](FolderCursor* reach, auto& rows, auto& files, Listed& l, std::optional<std::string_view> path,
                          std::optional<std::string_view> digest) {
        l.looked_row = nullptr;
        if (l.kind != Kind::File || !digest || !reach || !path) return;
        auto a = rows.find(*path);
        auto local = files.find(*path);
        if (a == rows.end() || local == files.end() || a->kind() != "file" || a->mtime_ns() != local->mtime_ns ||
            a->size() != local->size)
            return;
        const auto receipt = a->verified_file();
        if (!receipt || a->weave_digest() != *digest) return;
        if (looked && looked->found(*a)) {
            l.looked_row = &*a;
            return;
        }
        std::string_view name;
        const platform::DirHandle* dir = reach->parent(*path, name);
        if (!dir) return;
        auto meta = dir->lstat_at(name);
        if (!meta || !has_row_stamp(*meta, *a)) return;
        auto version = LocalFileVersion::from_metadata(*meta);
        if (!version) return;
        // The receipt must be this version's, with the catalog's whole after its head: the
        // version is checked here, the whole once the catalog file is read.
        if (!verified_files::Volume::receipt_is(volume, *version, receipt_tail(*receipt), now, *receipt)) return;
        l.looked_row = &*a;
    };
    // The files found vouched for, and their bytes, by thread.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cached(crew->size());
    crew->run(entries, EBB_SHARE_SPAN, [&](std::size_t thread, std::size_t begin, std::size_t end) {
        FolderCursor* reach = thread < cursors.size() && cursors[thread] ? &*cursors[thread] : nullptr;
        PathCursor rows(context.anchor_entries);
        PathCursor files(context.local_files);
        for (std::size_t i = begin; i < end; ++i) {
            const listing::ListingView::Texts read = current.texts(i);
            Listed& l = listed[i];
            if (const auto kind = read.kind)
                l.kind = *kind == "file" ? Kind::File : *kind == "dir" ? Kind::Dir : Kind::Other;
            look_again(reach, rows, files, l, read.path, read.weave_digest);
        }
    });
    // The listing's directories. One that the cursor reaches exists as a directory, with no link
    // and not the state directory on the way: nothing to make.
    bool made_directory = false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Listed& l = listed[i];
        if (l.kind != Kind::Dir) continue;
        const auto listed_path = path_at(i);
        if (!listed_path) return fail(without_path(current, i));
        const std::string_view path = *listed_path;
        if (outgoing.contains(path)) continue;
        VESK_TRY(root.check());
        if (cursor.directory(path)) continue;
        VESK_TRY(root.make_directory(path));
        made_directory = true;
    }

    if (loader.joinable())
        loader.join();
    else
        wholes = read_wholes();
    // The re-check of the listed files over the crew, `agrees(i, l)` telling whether the file at
    // `i` has a weave digest and agrees with its catalog entry (a file looked at again has one):
    // each file that does is vouched for, and counted as cached where it is neither published by
    // the upload nor held back.
    auto recheck_by = [&](auto agrees) {
        return [&, agrees](std::size_t thread, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                Listed& l = listed[i];
                if (l.kind != Kind::File || !agrees(i, l)) continue;
                // The agreed version: its anchor row and walked file have this path, and the row
                // this digest.
                l.vouched = true;
                const std::string_view path = l.looked_row->path();
                if (outgoing.contains(path) || (context.scans && context.scans->held_back(path))) continue;
                l.cached = true;
                cached[thread].first += 1;
                cached[thread].second += l.looked_row->size();
            }
        };
    };
    // The index of local bodies is needed only when something is downloaded: what the listing
    // pass learns for it is noted in listing order and the index built from the notes then. A
    // vouched file is noted in its own place (`Listed::noted`: its catalog entry and the listing's
    // path, the size its weave's as the outline gives it); any other note owns its texts and
    // names its place, so that a round of vouched files notes nothing more than a flag each.
    struct Owned {
        std::uint64_t size = 0;
        std::string whole;
        std::string path;
    };
    std::vector<std::pair<std::size_t, Owned>> owned_notes;
    auto build_index = [&]() -> Status {
        VESK_ASSIGN(const Catalog* catalog, pass.catalog());
        pass.index.reserve(context.local_files.size());
        // Bodies the anchor vouches for, where the walk still shows a file of that size.
        for (const anchor::Row& a : context.anchor_entries) {
            const std::string_view path = a.path();
            const WalkEntry* local = context.local_files.find(path);
            if (!local || local->size != a.size()) continue;
            if (auto whole = common_whole(&a, *catalog))
                pass.index[RetainedKey{a.size(), text::ascii_lower(*whole)}] = std::string(path);
        }
        auto owned = owned_notes.begin();
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (owned != owned_notes.end() && owned->first == i) {
                const Owned& n = (owned++)->second;
                pass.index[RetainedKey{n.size, text::ascii_lower(n.whole)}] = n.path;
                continue;
            }
            if (!listed[i].noted) continue;
            auto outline = catalog->outline(*digest_at(i));
            if (!outline || !outline->whole) continue;
            pass.index[RetainedKey{outline->size, text::ascii_lower(*outline->whole)}] = std::string(*path_at(i));
        }
        owned_notes = {};
        return {};
    };
    // A note for the listing's entry `i` that owns its texts.
    auto owned_note = [&](std::size_t i, std::uint64_t size, std::string whole, std::string path) {
        owned_notes.emplace_back(i, Owned{size, std::move(whole), std::move(path)});
    };

    bool every_file_vouched = false;
    if (wholes) {
        // The row looked at again is the one of its path, whose receipt's whole was asked for.
        crew->run(listed.size(), EBB_SHARE_SPAN, recheck_by([&](std::size_t i, const Listed& l) {
            return l.looked_row && wholes->agrees(i);
        }));
        every_file_vouched =
            std::all_of(listed.begin(), listed.end(), [](const Listed& l) { return l.kind != Kind::File || l.vouched; });
        wholes.reset();
    }
    // The one place the catalog is loaded: any listed file not vouched above, or a catalog file not
    // read so, and the files are checked again from scratch against the catalog. Nothing after
    // this reads the catalog but for a listed file that is not vouched or for a task, which only
    // such a file makes: a pass that does not load it here never reads it (were it to, `catalog`
    // would load it there).
    if (!every_file_vouched) {
        auto unvouched = [&] {
            for (Listed& l : listed) {
                l.found = {};
                l.vouched = false;
                l.cached = false;
            }
            std::fill(cached.begin(), cached.end(), std::pair<std::uint64_t, std::uint64_t>{});
        };
        unvouched();
        VESK_ASSIGN(Catalog* loaded, pass.catalog());
        Catalog& catalog = *loaded;
        const auto recheck = recheck_by([&](std::size_t i, Listed& l) {
            const auto digest = digest_at(i);
            if (!digest) return false;
            l.found = catalog.locate(*digest).value_or(Catalog::Found{});
            if (!l.found || !l.looked_row) return false;
            // The file looked at again, found with a receipt, has that receipt's whole as its
            // catalog entry's plain whole.
            const auto receipt = l.looked_row->verified_file();
            const std::optional<Catalog::PlainWhole> plain = catalog.plain_whole(l.found);
            return receipt && plain && plain->view() == receipt_tail(*receipt);
        });
        crew->run(listed.size(), EBB_SHARE_SPAN, recheck);

        // Weaves the catalog lacks, fetched in bulk; what is stored could replace an entry located
        // above, so all are located and their receipts checked again then (the fresh looks stand:
        // they do not depend on the catalog).
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i].kind == Kind::File && !listed[i].found)
                if (const auto digest = digest_at(i)) wanted.emplace_back(*digest);
        if (!wanted.empty()) {
            unvouched();
            auto fetched = client.get_weaves(wanted);
            if (!fetched) return fail(cli_err(fmt::format("批量取 weave 清单失败：{}", fetched.error().message())));
            // A weave is kept only under its own digest: one served under another id would
            // otherwise stand for a version it is not (the single fetch below then refuses it).
            for (auto& value : *fetched) {
                auto id = json::text_member(value, "id");
                if (id) catalog.insert_matching(*id, value);
            }
            if (!fetched->empty()) pass.catalog_changed = true;
            crew->run(listed.size(), EBB_SHARE_SPAN, recheck);
        }
    }
    crew.reset();
    cursors.clear();

    EbbOutcome outcome;
    std::vector<EbbTask> tasks;
    std::vector<anchor::Entry> queued;
    // Weaves from the server are checked before any chunk of them is requested: a weave whose
    // chunks do not add up to its size, or name malformed digests, could otherwise break the
    // memory bound of a batch or never land.
    auto add_task = [&](EbbTask task, const std::optional<std::string>& digest) -> Status {
        if (auto valid = task.weave.validate(); !valid)
            return fail(cli_err(fmt::format("云端 weave 清单无效 {}：{}", task.path, valid.error().message())));
        tasks.push_back(std::move(task));
        pass.task_digests.push_back(digest);
        return {};
    };

    // The listing is in path order, as are the anchor rows and the walked files.
    PathCursor anchor_rows(context.anchor_entries);
    PathCursor walked_files(context.local_files);
    auto item_or_null = [](auto& cursor, std::string_view path) {
        auto it = cursor.find(path);
        return it == cursor.end() ? nullptr : &*it;
    };
    for (std::size_t at = 0; at < entries; ++at) {
        Listed& l = listed[at];
        if (l.vouched) {
            // The agreed version, found vouched for and counted above (its path is its row's).
            if (l.cached) l.noted = true;
            continue;
        }
        const auto listed_path = path_at(at);
        if (!listed_path) return fail(without_path(current, at));
        const std::string_view path = *listed_path;
        const anchor::Row* a = item_or_null(anchor_rows, path);
        const WalkEntry* local = item_or_null(walked_files, path);
        bool walked = local != nullptr;
        // A file that its anchor row and volume receipt may still vouch for: its weave's outline
        // (not its whole value) decides, once its stamp and version are taken again below.
        bool vouched = l.kind == Kind::File && walked && volume && a && a->kind() == "file" && a->verified_file() &&
                       a->mtime_ns() == local->mtime_ns && a->size() == local->size;
        VESK_ASSIGN(Sight sight, look(cursor, root, path));

        if (l.kind == Kind::Dir) {
            if (outgoing.contains(path)) continue;
            std::optional<platform::FileMeta> seen = sight.meta;
            std::optional<std::int64_t> mtime;
            if (seen) {
                if (seen->is_dir()) mtime = mtime_ns(*seen);
            } else {
                VESK_ASSIGN(fs::path disk, disk_of(sight, root, path));
                VESK_ASSIGN(seen, platform::lstat(disk));
                VESK_ASSIGN(mtime, observed_directory_mtime(disk));
            }
            const platform::FileMeta& meta = *seen;
            anchor::Entry row;
            row.path = path;
            row.kind = "dir";
            row.mtime_ns = mtime.value_or(0);
            row.size = 0;
            row.current_id = pass.listing_id;
            row.directory_identity = disk_directory_key(meta);
            if (!a || !(*a == row)) queued.push_back(std::move(row));
            continue;
        }
        if (l.kind != Kind::File) continue;

        const std::optional<std::string_view> digest = digest_at(at);
        auto digest_copy = [digest]() { return digest ? std::optional<std::string>(*digest) : std::nullopt; };
        // The weave: the catalog's value, or the entry's inline weave. A weave that reads and asks
        // for no key is all that a vouched file needs of it, and its outline tells that without
        // reading the value whole.
        std::optional<CatalogOutline> outline;
        if (vouched && digest && a->weave_digest() == *digest) {
            VESK_ASSIGN(const Catalog* catalog, pass.catalog());
            outline = l.found ? catalog->outline(l.found) : catalog->outline(*digest);
            if (outline && !outline->plain_weave) outline.reset();
        }
        auto read_weave = [&]() -> Result<weave::Weave> {
            std::optional<Result<weave::Weave>> read;
            if (digest) {
                VESK_ASSIGN(Catalog* catalog, pass.catalog());
                read = catalog->weave(*digest);
                if (!read) {
                    auto one = client.get_weave(*digest);
                    if (!one) return fail(cli_err(fmt::format("取 weave 清单失败 {}：{}", path, one.error().message())));
                    if (!catalog->insert_matching(std::string(*digest), *one))
                        return fail(cli_err(fmt::format("取 weave 清单失败 {}：{}", path, WEAVE_NOT_ITS_ID)));
                    pass.catalog_changed = true;
                    read = weave::Weave::from_json(*one);
                }
            } else {
                const json::Value* inline_weave = listed_weave(current, at);
                if (!inline_weave) return fail(cli_err(fmt::format("文件条目缺少 weave_digest：{}", path)));
                read = weave::Weave::from_json(*inline_weave);
            }
            VESK_ASSIGN(weave::Weave weave, std::move(*read));
            if (auto keyless = weave.require_decryption_key(false); !keyless)
                return fail(cli_err(keyless.error().message()));
            return weave;
        };
        std::optional<weave::Weave> read;
        if (!outline) {
            VESK_ASSIGN(read, read_weave());
        }

        if (outgoing.contains(path)) continue;
        // A file that kept changing through the round's earlier attempts stays as it is: the upload
        // pass keeps the server's entry for it, and a quiet round later settles it.
        if (context.scans && context.scans->held_back(path)) continue;
        // The folder must still be as the walk saw it.
        VESK_ASSIGN(std::optional<ObservedStamp> stamp, stamp_of(sight));
        if ((!walked && stamp) ||
            (walked && (!stamp || stamp->modified_ns != static_cast<std::uint64_t>(local->mtime_ns) ||
                        stamp->size != local->size))) {
            if (context.scans) return fail(changed_under_pass(*context.scans, path));
            return fail(cli_err(fmt::format(fmt::runtime(FOLDER_CHANGED_SINCE_WALK), path)));
        }

        // The agreed version, vouched for by its receipt: accepted without reading it.
        const auto receipt = volume && a && a->kind() == "file" ? a->verified_file() : std::nullopt;
        if (receipt && digest && a->weave_digest() == *digest && stamp &&
            stamp->modified_ns == static_cast<std::uint64_t>(a->mtime_ns()) && stamp->size == a->size()) {
            VESK_ASSIGN(LocalFileVersion version, version_of(sight));
            const std::string& whole = outline ? *outline->whole : read->whole;
            if (version.modified_ns == stamp->modified_ns && version.size == stamp->size &&
                verified_files::Volume::receipt_is(volume, version, whole, wall_now(), *receipt)) {
                counters.cached_files += 1;
                counters.cached_bytes += stamp->size;
                if (outline)
                    l.noted = true;  // the row's digest is the listing's, the walk's path its
                else
                    owned_note(at, read->size, read->whole, std::string(path));
                continue;
            }
        }
        if (!read) {
            VESK_ASSIGN(read, read_weave());
        }
        weave::Weave& weave = *read;

        if (stamp) {
            // Taken before the first byte: a receipt needs a change time settled by then.
            VESK_ASSIGN(fs::path disk, disk_of(sight, root, path));
            const auto before_read = wall_now();
            auto read_now = observe_file(disk, path, stamp->modified_ns, stamp->size);
            if (!read_now && context.scans && is_local_file_changed(read_now.error()))
                return fail(changed_under_pass(*context.scans, path));
            VESK_ASSIGN(ObservedFile observed, std::move(read_now));
            counters.checked_files += 1;
            counters.checked_bytes += observed.version.size;
            if (text::equal_ignore_ascii_case(observed.whole, weave.whole)) {
                owned_note(at, weave.size, observed.whole, std::string(path));
                anchor::Entry row;
                row.path = path;
                row.kind = "file";
                row.mtime_ns = static_cast<std::int64_t>(observed.version.modified_ns);
                row.size = observed.version.size;
                row.weave_digest = digest_copy();
                row.current_id = pass.listing_id;
                row.verified_file =
                    verified_files::Volume::receipt_at(volume, observed.version, observed.whole, before_read);
                if (!a || !a->same_observation(row)) queued.push_back(std::move(row));
                continue;
            }
            if (a && digest && a->weave_digest() == *digest) {
                outcome.kept_local.emplace(path);
                continue;
            }
            VESK_ASSIGN(const Catalog* catalog, pass.catalog());
            auto agreed = common_whole(a, *catalog);
            bool keep_original = !(agreed && text::equal_ignore_ascii_case(*agreed, observed.whole));
            VESK_TRY(add_task(EbbTask{std::string(path), std::move(weave), std::move(observed), keep_original},
                              digest_copy()));
            continue;
        }
        VESK_TRY(add_task(EbbTask{std::string(path), std::move(weave), std::nullopt, false}, digest_copy()));
    }
    for (const auto& [files, bytes] : cached) {
        counters.cached_files += files;
        counters.cached_bytes += bytes;
    }
    counters.tasks = tasks.size();

    if (!tasks.empty()) {
        VESK_TRY(build_index());
        VESK_TRY(prepare_staged_downloads(pass.staging));
    }
    activity::progress("download", 0, tasks.size());
    emit_phase("download", fmt::format("正在下载文件（已完成 0/{} 份 · 已落地 0.0 MB）", tasks.size()));

    VESK_TRY(pass.run_batches(tasks));

    VESK_TRY(root.check());
    if (!queued.empty()) VESK_TRY(anchor.upsert_many(queued));
    if (pass.listing_id) {
        VESK_ASSIGN(std::optional<std::string> stored, anchor.meta_get(anchor::CURRENT_ID));
        if (stored != pass.listing_id) VESK_TRY(anchor.meta_set(anchor::CURRENT_ID, *pass.listing_id));
    }
    if (pass.catalog_changed) {
        VESK_ASSIGN(const Catalog* changed, pass.catalog());
        VESK_TRY(save_catalog(pass.catalog_path, *changed));
        pass.catalog_changed = false;
    }

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_stdout(ebb_summary(channel, counters, seconds));
    activity::local_check(counters.checked_files, counters.checked_bytes, counters.cached_files,
                          counters.cached_bytes);
    outcome.conflicts = counters.conflicts;
    outcome.changed_folder = made_directory || !tasks.empty();
    return outcome;
}

}  // namespace vesk::commands
