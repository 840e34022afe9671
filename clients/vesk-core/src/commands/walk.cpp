#include "commands/walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "commands.h"
#include "commands/console.h"
#include "commands/directory_exchanges.h"
#include "commands/local_names.h"
#include "commands/names.h"
#include "folder_identity.h"
#include "platform/dir_handle.h"

namespace vesk::commands {

namespace {

using platform::DirHandle;
using platform::EntryType;

// Directories kept open at once by a walk on one thread; deeper ones are reopened through ".."
// on the way back up. Spread over threads, each keeps a share of them open.
constexpr std::size_t MAX_OPEN_DIRECTORIES = 48;
// Directories waiting, each open, for a thread to take them.
constexpr std::size_t MAX_WAITING_DIRECTORIES = 16;
// A directory of at least twice this many names is read on several threads, a run of names each.
constexpr std::size_t LARGE_DIRECTORY = 1024;
// Marks the end of a directory in a position (see `Position`).
constexpr std::uint32_t AFTER_ALL = UINT32_MAX;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error kind_changed(std::string_view cloud_path) {
    return Error(ErrorKind::Other, "目录扫描期间条目类型已变化：" + std::string(cloud_path));
}

Result<std::vector<platform::DirEntryName>> sorted_names(const DirHandle& dir) {
    VESK_ASSIGN(auto names, dir.entries());
    // The names of one directory are distinct: any sort gives the one order.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return names;
}

// Opens `dir` under `root` one component at a time, no link followed below the root.
Result<DirHandle> open_below(const std::filesystem::path& root, const std::filesystem::path& dir) {
    VESK_ASSIGN(auto handle, DirHandle::open(root));
    auto rel = dir.lexically_relative(root);
    if (rel.empty() || rel == ".") return handle;
    for (const auto& part : rel) {
        const auto& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") return fail(ErrorKind::InvalidInput, "非法相对路径：" + rel.native());
        VESK_ASSIGN(auto child, handle.open_at(name));
        handle = std::move(child);
    }
    return handle;
}

// `dir / name` as text, as std::filesystem::path would join them ("" / name is name). Made at
// its length: a text grown from an empty one takes at least twice the inline room, which for the
// paths a walk keeps is the next size of block.
std::string joined(std::string_view dir, std::string_view name) {
    const bool slash = !dir.empty() && dir.back() != '/';
    std::string out(dir.size() + (slash ? 1 : 0) + name.size(), '/');
    dir.copy(out.data(), dir.size());
    name.copy(out.data() + out.size() - name.size(), name.size());
    return out;
}

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& dir) {
    auto rel = dir.lexically_relative(root);
    std::string out;
    if (rel.empty() || rel == ".") return out;
    for (const auto& part : rel) {
        const auto& name = part.native();
        if (name.empty() || name == ".") continue;
        if (!out.empty()) out += '/';
        out += lossy_utf8(name);
    }
    return out;
}

// Where an event of a walk stands in the order of the walk on one thread: the index, in each
// sorted listing on the way down from the starting directory, of the entry taken. An entry's
// own events (its status, its opening, the reading of a directory's names) stand at its position,
// what lies below it after that, and the return from a directory (AFTER_ALL) after everything in
// it, so that comparing two positions as sequences tells which the walk on one thread meets first.
using Position = std::vector<std::uint32_t>;

struct Piece;

struct Frame {
    std::optional<DirHandle> dir;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string disk;  // full path on disk, as text
    std::string rel;  // relative to the root, disk spelling as text; "" for the root
    std::vector<platform::DirEntryName> names;  // a run of the directory's sorted names
    std::uint32_t offset = 0;  // the index of names[0] among them
    std::size_t next = 0;
    bool start = false;  // the directory the walk started from
    // The pieces of the directory's later names, handed on: they go after this frame's.
    std::vector<Piece*> rest;
};

// What a directory taken by one thread adds to the walk: its entries and those below it, in the
// order met, except the subtrees it handed on to other threads, which go back in between.
struct Piece {
    std::vector<WalkEntry> entries;
    // (i, piece): the piece's entries go just before entries[i] (at the end when i is the size).
    std::vector<std::pair<std::size_t, Piece*>> handed;
};

// A directory opened, waiting to be read by whichever thread takes it.
struct Task {
    std::optional<DirHandle> dir;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string disk;
    std::string rel;
    bool start = false;
    Position at;  // the directory's own position
    Piece* piece = nullptr;
    // A run of the directory's names, already read, for a task that takes part of a large one.
    std::optional<std::vector<platform::DirEntryName>> names;
    std::uint32_t offset = 0;
};

// One rule's exclusions as one thread saw them: how many, and the first examples in walk order.
struct Hits {
    std::uint64_t count = 0;
    std::vector<std::pair<Position, std::string>> first;  // sorted by position
};

// What each thread keeps of its own.
struct Worker {
    std::map<std::string, Hits, std::less<>> hits;
    std::size_t met = 0;  // entries met by this thread
    bool hands_on = false;  // whether directories met may go to other threads
};

// The walk of one subtree, spread over threads once it proves large. Each thread walks the
// directories it takes depth first as the walk on one thread does, and hands a directory it opens
// on to a waiting thread while few are waiting; the pieces are put back together in the order
// the walk on one thread meets them, and the report keeps the examples that walk would give.
// A failure anywhere ends the walk with the failure met first in that order: a thread stops at
// its own failure, and threads leave whatever lies after the first failure known.
class TreeWalk {
public:
    TreeWalk(const ignore::Rules& rules, const local_names::LocalNames& names, WalkThreads threads)
        : rules_(rules),
          names_(names),
          plain_names_(names.cloud_is_disk()),
          threads_wanted_(std::max(1u, threads.most)),
          after_(threads.after),
          open_limit_(std::max<std::size_t>(8, MAX_OPEN_DIRECTORIES / threads_wanted_)),
          workers_(threads_wanted_) {}

    ~TreeWalk() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        wake_.notify_all();
    }

    // Walks from `start`, whose disk text is `root` joined with its relative path unless
    // `whole_disk_paths` (each entry then keeps its whole disk path).
    Status run(Task start, std::vector<WalkEntry>& out, IgnoreReport& report, bool whole_disk_paths = false) {
        whole_disk_paths_ = whole_disk_paths;
        Piece& first = pieces_.emplace_back();
        first.entries = std::move(out);
        const std::size_t before = first.entries.size();
        start.piece = &first;
        busy_ = 1;
        walk_task(start, workers_[0]);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        wake_.notify_all();
        work(workers_[0]);
        for (auto& t : threads_) t.join();
        threads_.clear();

        if (failure_) {
            first.entries.resize(before);
            out = std::move(first.entries);
            return std::unexpected(std::move(failure_->second));
        }
        merge_report(report);
        if (first.handed.empty()) {
            out = std::move(first.entries);
            return {};
        }
        out = assembled(first);
        return {};
    }

private:
    // Takes waiting directories until none is left and no thread can add one.
    void work(Worker& w) {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || busy_ == 0 || abandoned_; });
            if (queue_.empty() || abandoned_) {
                lock.unlock();
                wake_.notify_all();
                return;
            }
            Task task = std::move(queue_.front());
            queue_.pop_front();
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            ++busy_;
            const bool after_failure = failure_ && failure_->first < task.at;
            lock.unlock();
            if (!after_failure) walk_task(task, w);
            lock.lock();
            if (--busy_ == 0 && queue_.empty()) {
                lock.unlock();
                wake_.notify_all();
            }
        }
    }

    void start_helpers() {
        for (unsigned i = 1; i < threads_wanted_; ++i) {
            Worker& helper = workers_[i];
            helper.hands_on = true;
            try {
                threads_.emplace_back([this, &helper] { work(helper); });
            } catch (const std::system_error&) {
                break;  // the threads started (or this one) walk it all
            }
        }
        workers_[0].hands_on = !threads_.empty();
    }

    void fail(Position at, Error error) {
        std::lock_guard lock(mutex_);
        if (!failure_ || at < failure_->first) failure_.emplace(std::move(at), std::move(error));
        failing_.store(true, std::memory_order_relaxed);
    }

    // Whether the walk on one thread would have stopped before `at`.
    bool past_failure(const Position& at) {
        std::lock_guard lock(mutex_);
        return failure_->first < at;
    }

    void hit(Worker& w, std::string_view rule, std::string path, const Position& at) {
        auto it = w.hits.find(rule);
        if (it == w.hits.end()) it = w.hits.emplace(std::string(rule), Hits{}).first;
        Hits& h = it->second;
        ++h.count;
        if (h.first.size() == IGNORE_EXAMPLES && !(at < h.first.back().first)) return;
        auto place = std::upper_bound(h.first.begin(), h.first.end(), at,
                                      [](const Position& p, const auto& e) { return p < e.first; });
        h.first.insert(place, {at, std::move(path)});
        if (h.first.size() > IGNORE_EXAMPLES) h.first.pop_back();
    }

    void merge_report(IgnoreReport& report) {
        std::map<std::string, Hits, std::less<>> all;
        for (Worker& w : workers_) {
            for (auto& [rule, hits] : w.hits) {
                Hits& into = all[rule];
                into.count += hits.count;
                for (auto& e : hits.first) into.first.push_back(std::move(e));
            }
        }
        for (auto& [rule, hits] : all) {
            std::sort(hits.first.begin(), hits.first.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            IgnoreHit& into = report[rule];
            into.count += hits.count;
            for (auto& e : hits.first) {
                if (into.examples.size() >= IGNORE_EXAMPLES) break;
                into.examples.push_back(std::move(e.second));
            }
        }
    }

    // The pieces' entries in the order the walk on one thread meets them.
    static std::vector<WalkEntry> assembled(Piece& first) {
        struct Cursor {
            Piece* piece;
            std::size_t entry = 0;
            std::size_t hand = 0;
        };
        std::size_t total = 0;
        std::vector<Piece*> todo{&first};
        while (!todo.empty()) {
            Piece* p = todo.back();
            todo.pop_back();
            total += p->entries.size();
            for (const auto& h : p->handed) todo.push_back(h.second);
        }
        std::vector<WalkEntry> out;
        out.reserve(total);
        std::vector<Cursor> stack{{&first}};
        while (!stack.empty()) {
            Cursor& c = stack.back();
            if (c.hand < c.piece->handed.size() && c.piece->handed[c.hand].first == c.entry) {
                Piece* sub = c.piece->handed[c.hand].second;
                ++c.hand;
                stack.push_back({sub});
            } else if (c.entry < c.piece->entries.size()) {
                out.push_back(std::move(c.piece->entries[c.entry++]));
            } else {
                std::vector<WalkEntry>().swap(c.piece->entries);
                stack.pop_back();
            }
        }
        return out;
    }

    // A large directory's names not yet taken go to waiting threads, a run each, each with a
    // handle of its own on the directory; `frame` keeps the first run. `at`: the directory's
    // position.
    void hand_on_runs(Frame& frame, Worker& w, const Position& at) {
        const std::size_t n = frame.names.size();
        const std::size_t left = n - frame.next;
        // (A frame's runs are handed on once, so that they keep their order.)
        if (!w.hands_on || left < 2 * LARGE_DIRECTORY || !frame.rest.empty()) return;
        // A handle for each run but the one kept, while few tasks wait; fewer runs without.
        std::vector<DirHandle> handles;
        const std::size_t most = std::min<std::size_t>(threads_wanted_, left / LARGE_DIRECTORY);
        while (handles.size() + 1 < most &&
               waiting_.load(std::memory_order_relaxed) + handles.size() < MAX_WAITING_DIRECTORIES) {
            auto handle = frame.dir->duplicate();
            if (!handle) break;
            handles.push_back(std::move(*handle));
        }
        if (handles.empty()) return;
        const std::size_t run = (left + handles.size()) / (handles.size() + 1);  // rounded up
        const std::size_t kept = frame.next + run;
        std::size_t from = kept;
        for (DirHandle& handle : handles) {
            if (from >= n) break;
            const std::size_t to = std::min(n, from + run);
            Task part;
            part.dir = std::move(handle);
            part.dev = frame.dev;
            part.ino = frame.ino;
            part.disk = frame.disk;
            part.rel = frame.rel;
            part.start = frame.start;
            part.at = at;
            part.names.emplace(std::make_move_iterator(frame.names.begin() + static_cast<std::ptrdiff_t>(from)),
                               std::make_move_iterator(frame.names.begin() + static_cast<std::ptrdiff_t>(to)));
            part.offset = frame.offset + static_cast<std::uint32_t>(from);
            frame.rest.push_back(queue(std::move(part)));
            from = to;
        }
        frame.names.resize(kept);
    }

    // Puts `task` in the queue, with a new piece for what it adds; gives the piece.
    Piece* queue(Task task) {
        Piece* piece;
        {
            std::lock_guard lock(mutex_);
            piece = &pieces_.emplace_back();
            task.piece = piece;
            queue_.push_back(std::move(task));
            waiting_.fetch_add(1, std::memory_order_relaxed);
        }
        wake_.notify_one();
        return piece;
    }

    // Walks the directory of `task` and everything below it that is not handed on.
    void walk_task(Task& task, Worker& w) {
        Piece& piece = *task.piece;
        std::vector<Frame> stack;
        std::size_t open_count = 1;
        auto at = [&](std::size_t frames) {
            Position p = task.at;
            for (std::size_t i = 0; i < frames; ++i)
                p.push_back(stack[i].offset + static_cast<std::uint32_t>(stack[i].next - 1));
            return p;
        };
        auto here = [&] { return at(stack.size()); };
        {
            Frame top;
            if (task.names) {
                top.names = std::move(*task.names);
                top.offset = task.offset;
            } else {
                auto listed = sorted_names(*task.dir);
                if (!listed) return fail(task.at, std::move(listed).error());
                top.names = std::move(*listed);
            }
            top.dev = task.dev;
            top.ino = task.ino;
            top.disk = std::move(task.disk);
            top.rel = std::move(task.rel);
            top.start = task.start;
            top.dir = std::move(*task.dir);
            if (!task.names) hand_on_runs(top, w, task.at);
            if (piece.entries.empty()) piece.entries.reserve(top.names.size());
            stack.push_back(std::move(top));
        }

        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.names.size()) {
                for (Piece* later : frame.rest) piece.handed.emplace_back(piece.entries.size(), later);
                // Done with this directory: make sure its parent is open again before leaving it.
                if (stack.size() >= 2 && !stack[stack.size() - 2].dir) {
                    Frame& parent = stack[stack.size() - 2];
                    auto leaving = [&] {
                        Position p = at(stack.size() - 1);
                        p.push_back(AFTER_ALL);
                        return p;
                    };
                    auto up = frame.dir->open_at("..");
                    if (!up) return fail(leaving(), std::move(up).error());
                    auto meta = up->meta();
                    if (!meta) return fail(leaving(), std::move(meta).error());
                    if (meta->dev != parent.dev || meta->ino != parent.ino)
                        return fail(leaving(), kind_changed(names_.cloud(parent.rel)));
                    parent.dir = std::move(*up);
                    ++open_count;
                }
                if (frame.dir) --open_count;
                stack.pop_back();
                continue;
            }
            const platform::DirEntryName& listed = frame.names[frame.next++];
            const DirHandle& dir = *frame.dir;
            if (failing_.load(std::memory_order_relaxed) && past_failure(here())) return;
            if (!helpers_tried_ && &w == &workers_[0] && ++w.met >= after_) {
                helpers_tried_ = true;
                start_helpers();
                // The rest of a large directory need not wait for this thread.
                hand_on_runs(frame, w, at(stack.size() - 1));
            }

            // 1. The type as listed; a link is never followed nor reported.
            EntryType type = listed.type;
            std::optional<platform::FileMeta> meta;
            if (type == EntryType::Unknown) {
                auto m = dir.lstat_at(listed.name);
                if (!m) return fail(here(), std::move(m).error());
                type = m->is_dir() ? EntryType::Directory
                       : m->is_file() ? EntryType::Regular
                       : m->is_symlink() ? EntryType::Symlink
                                         : EntryType::Other;
                meta = *m;
            }
            if (type == EntryType::Symlink) continue;

            // A name the service cannot hold (not UTF-8, a backslash) stays out like an excluded
            // entry, reported with its bytes escaped; a directory of that name is not entered.
            if (unsyncable_name(listed.name)) {
                hit(w, UNSYNCABLE_NAME_RULE, frame.rel.empty() ? listed.name : frame.rel + "/" + listed.name, here());
                continue;
            }

            // 2. The cloud path. The name is well-formed UTF-8 here, so it is its own text. Without
            // aliases the disk spelling is the cloud path.
            const std::string_view name_text = listed.name;
            // Made as a walked entry keeps it.
            WalkPath rel = WalkPath::joined(frame.rel, name_text);
            std::string translated = plain_names_ ? std::string() : names_.cloud(rel);
            const std::string_view cloud = plain_names_ ? rel.view() : std::string_view(translated);

            // 3, 4. The state directory and the engine's temporary files. The state directory is a
            // first component: below the starting directory, an entry's first component is that of
            // the directory it lies in, which was let through.
            if ((frame.start || frame.rel.empty()) && state_directory_path(cloud)) continue;
            if (is_staged_download(name_text)) continue;

            // 5. The ignore rules.
            const bool listed_dir = type == EntryType::Directory;
            if (rules_.excluded(cloud, listed_dir)) {
                std::string rule = rules_.matched_rule(cloud, listed_dir).value_or(std::string(COMBINED_RULE));
                hit(w, rule, std::string(cloud), here());
                continue;
            }

            // The plain spelling of a cloud path that lives on disk under its alias is another item:
            // taken as that path, two disk items would stand for one cloud path.
            if (names_.shadows_alias(rel)) {
                hit(w, ALIAS_SHADOW_RULE, rel.str(), here());
                continue;
            }

            // 6. The entry's own metadata (a directory is opened, never through a link).
            std::optional<DirHandle> child;
            if (listed_dir) {
                auto opened = dir.open_at(listed.name);
                if (opened) {
                    auto m = opened->meta();
                    if (!m) return fail(here(), std::move(m).error());
                    meta = *m;
                    child = std::move(*opened);
                } else if (opened.error().kind() == ErrorKind::NotADirectory ||
                           opened.error().raw_os_error() == ELOOP) {
                    auto m = dir.lstat_at(listed.name);
                    if (!m) return fail(here(), std::move(m).error());
                    meta = *m;
                } else {
                    return fail(here(), std::move(opened).error());
                }
            } else if (!meta) {
                auto m = platform::lstat_entry(dir.fd(), listed.name.c_str(), dir.path());
                if (!m) return fail(here(), std::move(m).error());
                meta = *m;
            }

            // 7. Sockets, pipes, devices (and a link swapped in meanwhile) are left out.
            if (!meta->is_dir() && !meta->is_file()) continue;
            // 8. The kind must still be the listed one.
            if (meta->is_dir() != listed_dir) return fail(here(), kind_changed(cloud));

            WalkEntry entry;
            // A directory's disk spelling is kept for its frame.
            if (!plain_names_)
                entry.path = std::move(translated);
            else if (listed_dir)
                entry.path = rel;
            else
                entry.path = std::move(rel);
            // The disk path is the folder joined with the disk spelling; an entry keeps that
            // spelling only where it is not the cloud path.
            if (whole_disk_paths_)
                entry.disk = joined(frame.disk, listed.name);
            else if (!plain_names_ && entry.path != rel)
                entry.disk = DiskText::local(rel.str());
            entry.mtime_ns = mtime_ns(*meta);
            if (!meta->is_dir()) {
                // 9. A regular file.
                entry.size = meta->size;
                piece.entries.push_back(std::move(entry));
                continue;
            }
            // 10. A directory: listed, then walked before the next sibling -- here, or by a
            // thread that is waiting for work.
            entry.directory_key = disk_directory_key(*meta);
            entry.is_dir = true;
            std::string disk = joined(frame.disk, listed.name);
            piece.entries.push_back(std::move(entry));
            if (w.hands_on && waiting_.load(std::memory_order_relaxed) < MAX_WAITING_DIRECTORIES) {
                Task sub;
                sub.dir = std::move(*child);
                sub.dev = meta->dev;
                sub.ino = meta->ino;
                sub.disk = std::move(disk);
                sub.rel = rel.str();
                sub.at = here();
                piece.handed.emplace_back(piece.entries.size(), queue(std::move(sub)));
                continue;
            }
            auto listed_sub = sorted_names(*child);
            if (!listed_sub) return fail(here(), std::move(listed_sub).error());
            Frame sub;
            sub.dev = meta->dev;
            sub.ino = meta->ino;
            sub.disk = std::move(disk);
            sub.rel = rel.str();
            sub.names = std::move(*listed_sub);
            sub.dir = std::move(child);
            hand_on_runs(sub, w, here());
            ++open_count;
            stack.push_back(std::move(sub));
            // Keep the number of open directories bounded: close the shallowest open one below the
            // directory taken (it is reopened through ".." when the walk comes back to it).
            if (open_count > open_limit_) {
                for (std::size_t i = 1; i + 1 < stack.size(); ++i) {
                    if (stack[i].dir) {
                        stack[i].dir.reset();
                        --open_count;
                        break;
                    }
                }
            }
        }
    }

    const ignore::Rules& rules_;
    const local_names::LocalNames& names_;
    const bool plain_names_;
    bool whole_disk_paths_ = false;
    const unsigned threads_wanted_;
    const std::size_t after_;
    const std::size_t open_limit_;
    std::vector<Worker> workers_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;            // under mutex_
    std::deque<Piece> pieces_;          // grown under mutex_; each piece written by one thread
    std::size_t busy_ = 0;              // threads walking a task; under mutex_
    bool abandoned_ = false;            // under mutex_
    std::optional<std::pair<Position, Error>> failure_;  // the first in walk order; under mutex_
    std::atomic<bool> failing_{false};
    std::atomic<std::size_t> waiting_{0};
    bool helpers_tried_ = false;        // by the calling thread only
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

bool unsyncable_name(std::string_view name) {
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return true;
    }
    return false;
}

bool unsyncable_path(std::string_view cloud_path) {
    for (std::size_t start = 0;;) {
        std::size_t end = cloud_path.find('/', start);
        if (unsyncable_name(cloud_path.substr(start, end == std::string_view::npos ? end : end - start))) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

std::string escaped_name(std::string_view name) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
            out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            // A control character, or the bytes of an ill-formed sequence, one by one.
            for (std::int32_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", bytes[k]);
        }
    }
    return out;
}

std::optional<std::string> disk_directory_key(const platform::FileMeta& meta) {
    if (!meta.is_dir() || meta.ino == 0) return std::nullopt;
    return folder_identity_with_birth(identity_text(meta.dev, meta.ino), birth_text(meta));
}

bool is_staged_download(std::string_view name) {
    static constexpr std::string_view PREFIX = ".vesk-tmp-";
    if (!name.starts_with(PREFIX)) return false;
    std::string_view rest = name.substr(PREFIX.size());
    int fields = 0;
    std::size_t len = 0;
    for (char c : rest) {
        if (c == '-') {
            if (len == 0) return false;
            ++fields;
            len = 0;
        } else if (is_hex(c)) {
            ++len;
        } else {
            return false;
        }
    }
    if (len == 0) return false;
    return fields + 1 == 3;
}

bool state_directory_path(std::string_view cloud_path) {
    return state_directory_name(cloud_path.substr(0, cloud_path.find('/')));
}

bool state_directory_name(std::string_view top) {
    if (top == STATE_DIR_NAME) return true;
    // A spelling of its five characters takes at most twenty bytes; nothing longer needs the key.
    // The key folds fully, as such a volume does: "ſ" is an "s" there, though no lower-casing
    // makes it one.
    if (top.empty() || top.size() > 4 * STATE_DIR_NAME.size()) return false;
    return names::folded_key(top) == STATE_DIR_NAME;
}

bool engine_private_path(std::string_view cloud_path) {
    if (state_directory_path(cloud_path)) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = cloud_path.find('/', start);
        if (is_staged_download(cloud_path.substr(start, end == std::string_view::npos ? end : end - start)))
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

std::int64_t walk_mtime_ns(const platform::FileMeta& meta) { return mtime_ns(meta); }

Status walk_dir(const std::filesystem::path& root, const std::filesystem::path& dir, const ignore::Rules& rules,
                const local_names::LocalNames& names, std::vector<WalkEntry>& out, IgnoreReport& report,
                WalkThreads threads) {
    VESK_ASSIGN(auto handle, open_below(root, dir));
    VESK_ASSIGN(auto meta, handle.meta());
    Task start;
    start.dev = meta.dev;
    start.ino = meta.ino;
    start.disk = dir.native();
    start.rel = relative_text(root, dir);
    start.dir = std::move(handle);
    start.start = true;
    // Below the folder itself, or a directory named as the folder joined with its relative path,
    // an entry's disk path is that of its relative path; below a directory named otherwise, each
    // entry keeps the whole path met.
    const bool whole = start.rel.empty() ? start.disk != root.native() : start.disk != joined(root.native(), start.rel);
    TreeWalk tree(rules, names, threads);
    return tree.run(std::move(start), out, report, whole);
}

std::size_t WalkPath::length_bytes(std::size_t size, char* out) {
    std::size_t n = 0;
    for (;; size >>= 7) {
        out[n++] = static_cast<char>(size < 0x80 ? size : (size & 0x7f) | 0x80);
        if (size < 0x80) return n;
    }
}

WalkPath WalkPath::joined(std::string_view dir, std::string_view name) {
    const bool slash = !dir.empty() && dir.back() != '/';
    const std::size_t size = dir.size() + (slash ? 1 : 0) + name.size();
    WalkPath out;
    if (size == 0) return out;
    char length[10];
    const std::size_t n = length_bytes(size, length);
    out.at_ = new char[n + size];
    char* p = std::copy_n(length, n, out.at_);
    p = std::copy(dir.begin(), dir.end(), p);
    if (slash) *p++ = '/';
    std::copy(name.begin(), name.end(), p);
    return out;
}

WalkPath::WalkPath(std::string_view text) : WalkPath(joined({}, text)) {}

std::string_view WalkPath::view() const {
    if (!at_) return {};
    const char* p = at_;
    std::size_t size = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        size |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (b < 0x80) break;
    }
    return {p, size};
}

std::ostream& operator<<(std::ostream& out, const WalkPath& path) { return out << path.view(); }

std::string DiskText::of(const std::filesystem::path& root, std::string_view cloud_path) const {
    if (!text_) return joined(root.native(), cloud_path);
    std::string_view held = *text_;
    if (held.front() == WHOLE) return std::string(held.substr(1));
    return joined(root.native(), held.substr(1));
}

std::string ignore_report_text(const IgnoreReport& report) {
    if (report.empty()) return {};
    std::string out = fmt::format("智能忽略命中（{} 类规则，绝不静默跳过）：\n", report.size());
    for (const auto& [rule, hit] : report) {
        std::string examples;
        if (!hit.examples.empty()) {
            examples = "（如 ";
            for (std::size_t i = 0; i < hit.examples.size(); ++i) {
                if (i) examples += "、";
                examples += escaped_name(hit.examples[i]);
            }
            examples += "）";
        }
        // Rules come from a rules file that may have come down from the server, like the names.
        out += fmt::format("  · {} → {} 项{}\n", escaped_name(rule), hit.count, examples);
    }
    return out;
}

void sort_walk(std::vector<WalkEntry>& entries) {
    auto by_path = [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; };
    // A walk of sorted directory listings is mostly in path order already.
    if (!std::is_sorted(entries.begin(), entries.end(), by_path))
        std::stable_sort(entries.begin(), entries.end(), by_path);
}

Result<std::vector<WalkEntry>> walk_folder(const std::filesystem::path& root, const ignore::Rules& rules,
                                           const local_names::LocalNames& names) {
    std::vector<WalkEntry> out;
    IgnoreReport report;
    VESK_TRY(walk_dir(root, root, rules, names, out, report));
    if (!report.empty()) {
        print_stdout(ignore_report_text(report));
    }
    sort_walk(out);
    return out;
}

namespace {

Result<std::vector<WalkEntry>> walk_on(const SyncRoot& root, const ignore::Rules& rules, std::size_t expected,
                                       IgnoreReport* made, WalkThreads threads) {
    std::vector<WalkEntry> out;
    out.reserve(expected);
    IgnoreReport report;
    VESK_TRY(walk_dir(root.root, root.root, rules, root.names(), out, report, threads));
    sort_walk(out);
    if (made) *made = report;
    report_walk(root, std::move(report));
    return out;
}

}  // namespace

Result<std::vector<WalkEntry>> walk(const SyncRoot& root, const ignore::Rules& rules, std::size_t expected,
                                    IgnoreReport* made) {
    // A folder known to be large is spread over threads from the start.
    WalkThreads threads;
    if (expected >= threads.after) threads.after = 0;
    return walk_on(root, rules, expected, made, threads);
}

Result<std::vector<WalkEntry>> walk_in_background(const SyncRoot& root, const ignore::Rules& rules) {
    return walk_on(root, rules, 0, nullptr, WalkThreads{1});
}

void report_walk(const SyncRoot& root, IgnoreReport report) {
    // Names no cloud path can hold are reported by the first walk of a round only.
    if (auto unsyncable = report.find(std::string(UNSYNCABLE_NAME_RULE));
        unsyncable != report.end() && root.unsyncable_reported && root.unsyncable_reported->exchange(true))
        report.erase(unsyncable);
    if (!report.empty()) print_stdout(ignore_report_text(report));
}

Result<std::vector<WalkEntry>> walk_with_moved_directories(
    SyncRoot& root, const ignore::Rules& rules, const AnchorByPath& anchor_by_path,
    anchor::Anchor& anchor, const listing::ListingView& listing, std::optional<std::vector<WalkEntry>> first,
    IgnoreReport* made) {
    std::vector<WalkEntry> walked;
    if (first) {
        walked = std::move(*first);
    } else {
        // The folder holds about what was agreed: room for that many entries up front.
        VESK_ASSIGN(walked, walk(root, rules, anchor_by_path.size(), made));
    }
    VESK_TRY(directory_exchanges::require_supported(anchor_by_path, walked, listing));
    VESK_ASSIGN(bool changed, root.names().follow_moved_parents(root.root, anchor, anchor_by_path, walked));
    if (!changed) return walked;
    VESK_TRY(root.load_names(anchor, listing));
    VESK_ASSIGN(auto again, walk(root, rules, walked.size(), made));
    VESK_TRY(directory_exchanges::require_supported(anchor_by_path, again, listing));
    return again;
}

}  // namespace vesk::commands
