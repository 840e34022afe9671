// The three-way reconcile driver.
#include "commands/reconcile.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "activity.h"
#include "commands/activity_run.h"
#include "commands/catalog.h"
#include "commands/classify.h"
#include "commands/console.h"
#include "commands/directory_exchanges.h"
#include "commands/directory_moves.h"
#include "commands/early_walk.h"
#include "commands/ebb_pass.h"
#include "commands/flow.h"
#include "commands/git_refs.h"
#include "commands/leave_to_exit.h"
#include "commands/legacy_tree.h"
#include "commands/local_names.h"
#include "commands/names.h"
#include "commands/open_edits.h"
#include "commands/priority.h"
#include "commands/publisher.h"
#include "commands/removals.h"
#include "commands/walk.h"
#include "listing_flags.h"
#include "listing_store.h"

namespace vesk::commands {

namespace fs = std::filesystem;

namespace {

// Gives what `fetch` gives, run on a thread of its own while `beside` runs on this one (both on
// this one when no thread is to be had). The thread reports into this thread's recorder.
template <class Fetch, class Beside>
auto fetch_beside(Fetch fetch, Beside beside) -> decltype(fetch()) {
    std::optional<decltype(fetch())> fetched;
    std::thread thread;
    try {
        thread = activity::thread_reporting_here([&] { fetched.emplace(fetch()); });
    } catch (const std::system_error&) {
        auto got = fetch();
        beside();
        return got;
    }
    {
        // Joined however `beside` ends.
        struct Joined {
            std::thread& thread;
            ~Joined() { thread.join(); }
        } joined{thread};
        beside();
    }
    return std::move(*fetched);
}

// The anchor's rows read while the listing comes, with the store's mark from before and after:
// they stand for the rows read later as long as the store's mark is still the same then. With
// them, the download pass's looks at the files they vouch for, taken once the early walk has
// ended.
struct EarlyRows {
    AnchorByPath rows;
    anchor::Anchor::StateMark mark;
    std::optional<VouchedLooks> looks;

    static std::optional<EarlyRows> read(anchor::Anchor& anchor) {
        auto before = anchor.state_mark();
        if (!before) return std::nullopt;
        auto rows = anchor.rows();
        if (!rows) return std::nullopt;
        auto after = anchor.state_mark();
        if (!after || !(*after == *before)) return std::nullopt;
        return EarlyRows{AnchorByPath(std::move(*rows)), *before, std::nullopt};
    }
};

}  // namespace

Status reconcile(const RoundContext& round, SyncRoot root, RoundInput input) {
    auto started = std::chrono::steady_clock::now();
    FullRound* full = std::get_if<FullRound>(&input);
    ReceiveOnly* receive = std::get_if<ReceiveOnly>(&input);
    bool receive_only = receive != nullptr;
    const RoundSettings& settings = round.settings;

    // A missing server or user is reported before a stop, a missing channel after it.
    if (settings.remote_missing != "channel") VESK_TRY(settings.require_remote());
    VESK_TRY(root.check_cancelled());
    VESK_TRY(settings.require_remote());
    const std::string& server = settings.remote.server;
    const std::string& user = settings.remote.user;
    const std::string& channel = settings.remote.channel;
    VESK_ASSIGN(fs::path state_dir, meta_dir(root.root, settings));
    transfer::Client client = receive ? receive->client : transfer::Client(server, user, round.password);
    // The folder's stop flags end a transfer under way at once, not at the next checkpoint.
    client.stop_on(transfer::StopFlags{root.cancel, root.handover});
    VESK_ASSIGN(ignore::Rules rules, build_ignore_rules(settings));
    VESK_ASSIGN(anchor::Anchor anchor, open_sync_anchor(state_dir, settings));
    const std::string& device = settings.device;

    VESK_TRY(recover_current_attempt(anchor, client, server, user, channel));
    VESK_ASSIGN(bool observed, observed_directory_index(anchor));
    emit_phase("check", "正在核对云端文件清单");
    VESK_ASSIGN(std::optional<std::string> head, anchor.directory_head());

    // A full round walks the folder while the listing comes (see early_walk.h).
    std::optional<EarlyWalk> early;
    if (full) early.emplace(root, rules);
    // Set where the round itself may have moved, made or removed something in the folder before
    // its first walk: the early walk then stands for nothing.
    bool folder_touched = false;

    // The listing as the round holds it: its entries compactly, its other members as they came.
    listing::ServerListing listing;
    // A full round reads the anchor's rows while the listing comes; any later read of them that
    // finds the store as it was then takes these.
    std::optional<EarlyRows> early_rows;
    if (receive) {
        listing = listing::ServerListing::from_value(std::move(receive->listing));
    } else {
        std::optional<std::string_view> base;
        if (head) base = *head;
        auto fetch = [&] { return client.get_listing_since(channel, base); };
        auto beside = [&] {
            if (!full) return;
            early_rows = EarlyRows::read(anchor);
            // The looks need neither the listing nor anything the round does before the pass; they
            // are the pass's only where it compares these rows with the early walk.
            if (early_rows && early && early->wait())
                early_rows->looks = VouchedLooks::take(round, root, early_rows->rows);
            // What the read freed is given back while the listing comes, whose parse takes its
            // memory on its own thread.
            give_back_freed_memory();
        };
        VESK_ASSIGN(listing, fetch_beside(fetch, beside));
        // The pages the listing came in were freed on the threads that fetched and read them:
        // that memory is given back before the passes below take their own.
        give_back_freed_memory();
    }
    VESK_TRY(recognise_unconfirmed_post(anchor, listing, server, user, channel));
    // The listing's entries read once for the passes below that read them all; read again
    // wherever the listing is fetched again.
    ListedEntries listed = ListedEntries::of(listing, ListedEntries::Paths::Held);
    VESK_TRY(root.load_names(anchor, listing, listed));

    std::uint64_t extra_work = 0;
    VESK_ASSIGN(open_edits::Store store, open_edits::Store::create(state_dir, root, server, user, channel));
    activity::pending_editors_begin();
    VESK_ASSIGN(bool pending, store.has_pending());
    if (pending) {
        folder_touched = true;
        VESK_TRY(settings.refuse_encryption());
        open_edits::linked::LinkedFiles linked{&listing, &rules, &client, state_dir};
        VESK_ASSIGN(std::uint64_t finished, store.recover(root, device, &linked));
        extra_work += finished;
    }

    // Files that a killed round landed without storing their rows are known as landed before the
    // local tree is compared with anything.
    VESK_TRY(recover_landings(anchor, root));
    // And files it removed following the cloud whose rows it had not yet deleted.
    VESK_TRY(recover_cloud_removals(anchor, root));

    AnchorByPath anchor_by_path;
    // The looks taken with the early rows, while these are the round's rows.
    std::optional<VouchedLooks> looks;
    {
        // The store gives its rows in path order: they are kept as they come.
        bool same_store = false;
        if (early_rows) {
            auto mark = anchor.state_mark();
            same_store = mark && *mark == early_rows->mark;
        }
        if (same_store) {
            anchor_by_path = std::move(early_rows->rows);
            looks = std::move(early_rows->looks);
        } else {
            VESK_ASSIGN(anchor::Rows rows, anchor.rows());
            anchor_by_path = AnchorByPath(std::move(rows));
        }
        early_rows.reset();
    }
    VESK_TRY(root.check());

    VESK_ASSIGN(std::optional<std::string> exchange, anchor.meta_get(anchor::DIRECTORY_EXCHANGE_PENDING));
    if (exchange) {
        folder_touched = true;
        VESK_TRY(directory_exchanges::reconcile(root, anchor_by_path, {}, anchor, client, channel, listing, state_dir,
                                                receive_only));
    }
    const bool crypto_key = settings.crypto_key;
    const ListingFlags flags = ListingFlags::of(listing);
    if (flags.directory_move && !crypto_key) {
        // A move is made only for a listing that carries one.
        if (listing.is_object() && listing.head().contains("directoryMove")) folder_touched = true;
        VESK_TRY(directory_moves::apply(root, anchor_by_path, anchor, listing, rules, state_dir));
    }

    // Whether the round's walk is the early walk as it was taken, which the looks followed.
    bool early_walk_stands = false;
    // The report of the latest walk, as the walk made it.
    IgnoreReport walk_report;
    // Every walk starts from a tree in which no item takes the name of an aliased one.
    auto walk_again = [&]() -> Result<std::vector<WalkEntry>> {
        early_walk_stands = false;
        VESK_ASSIGN(std::uint64_t set_aside, local_names::set_aside_alias_shadows(root, rules, listing, device));
        extra_work += set_aside;
        std::optional<std::vector<WalkEntry>> first;
        const WalkEntry* taken = nullptr;
        if (early) {
            first = early->take(root, folder_touched || set_aside > 0, &walk_report);
            early.reset();
            if (first) taken = first->data();
        }
        VESK_ASSIGN(std::vector<WalkEntry> walked,
                    walk_with_moved_directories(root, rules, anchor_by_path, anchor, listing, std::move(first),
                                                &walk_report));
        // A walk made again is made while the first is still held: it never has the first's array.
        early_walk_stands = taken && walked.data() == taken;
        return walked;
    };
    VESK_ASSIGN(std::vector<WalkEntry> walked, walk_again());

    if (flags.exchanges && !crypto_key)
        VESK_TRY(directory_exchanges::reconcile(root, anchor_by_path, walked, anchor, client, channel, listing,
                                                state_dir, receive_only));

    if (full) {
        VESK_ASSIGN(bool repaired, legacy_tree::repair(listing, listed, channel, root, walked, rules, client));
        if (repaired) {
            VESK_ASSIGN(listing, client.get_listing_since(channel, std::nullopt));
            listed = ListedEntries::of(listing, ListedEntries::Paths::Held);
            VESK_TRY(root.load_names(anchor, listing, listed));
            VESK_ASSIGN(walked, walk_again());
        }
        auto retire = names::retire_replaced_entries(root, rules, walked, anchor_by_path, listing, client, channel);
        VESK_ASSIGN(bool retired, std::move(retire));
        if (retired) {
            VESK_ASSIGN(listing, client.get_listing_since(channel, std::nullopt));
            listed = ListedEntries::of(listing, ListedEntries::Paths::Held);
            VESK_TRY(root.load_names(anchor, listing, listed));
            VESK_TRY(root.check());
            VESK_ASSIGN(walked, walk_again());
        }
    }

    // What stays out of the local tree stays on the server: everything the round's ignore rules
    // leave out (a phone-chosen folder's rules also leave out every ".git" directory) and always
    // the engine's own private names. The walk never sees such entries, so one landed here would
    // be taken for a local deletion by the next round and removed from the server; a local file
    // at such a path would stop every download pass as a change made after the walk.
    // The cloud entries view the listing's texts: the listing stays as it is while they are read.
    VESK_ASSIGN(SeparatedListing separated, separate_and_view(listing, std::move(listed), rules, walked));
    root.excluded_entries = std::move(separated.excluded);
    CloudEntries cloud = std::move(separated.cloud);

    names::AgreedState agreed{anchor, state_dir / CATALOG_FILE, client};
    VESK_ASSIGN(bool respelled, names::align_remote_spelling(root, rules, walked, cloud, anchor_by_path, &agreed, device));
    if (respelled) {
        VESK_ASSIGN(walked, walk_again());
    }

    std::set<std::string> unchanged;
    std::vector<WalkEntry> candidates = type_conflict_candidates(walked, cloud);
    if (!candidates.empty()) {
        VESK_ASSIGN(Catalog catalog, load_catalog(state_dir / CATALOG_FILE));
        VESK_TRY(settings.refuse_encryption());
        for (const WalkEntry& candidate : candidates) {
            VESK_ASSIGN(bool same, names::unchanged_before_replacement(root, candidate, anchor_by_path, catalog, rules));
            if (same) unchanged.insert(candidate.path.str());
        }
        VESK_ASSIGN(std::uint64_t moved, preserve_type_conflicts(root, rules, walked, cloud, device, unchanged));
        extra_work += moved;
        if (moved != 0) {
            VESK_ASSIGN(walked, walk_again());
        }
    }

    // The classification takes the walk over: it keeps what the rest of the attempt needs of it.
    const std::size_t walked_entries = walked.size();
    auto classified = classify_round(root, std::move(walked), anchor_by_path, cloud, listing, unchanged, rules);
    VESK_ASSIGN(Classification classification, std::move(classified));
    print_lines({
        fmt::format("=== sync 三方合并（channel: {}）===", channel),
        fmt::format("云端条目数      : {}", cloud.size()),
        fmt::format("保留本地改动    : {}", classification.outgoing.size()),
        fmt::format("本地删除待传播  : {}", classification.local_deletions),
        fmt::format("本地空目录待删除: {}", classification.empty_directory_deletions.size()),
        fmt::format("跟随云端删除    : {}", classification.files_following_cloud.size()),
        fmt::format("跟随云端删除空目录: {}", classification.directories_following_cloud.size()),
    });

    RemovalInputs removal_inputs{settings, state_dir, listing,   rules,          client,
                                 store,   anchor_by_path, cloud, classification, unchanged};
    VESK_ASSIGN(Removals removals, remove_following_cloud(root, anchor, removal_inputs));
    extra_work += removals.conflict_copies;
    // After the download pass only the repair of received reference files reads the cloud
    // entries: without a candidate among them they are let go before it.
    if (!full || !git_refs::may_recover(cloud)) cloud = {};
    // What the passes before freed is given back before the download pass builds its own.
    give_back_freed_memory();

    EbbContext context{client,
                       listing,
                       classification.local_files,
                       classification.outgoing,
                       anchor_by_path,
                       removals.bodies,
                       full ? &full->scans : nullptr,
                       &rules,
                       early_walk_stands && looks ? &*looks : nullptr};
    VESK_ASSIGN(EbbOutcome downloaded, run_ebb(round, root, context));
    extra_work += downloaded.conflicts;

    VESK_TRY(check_recreated_names(root, rules, removals.removed_names));

    if (full) {
        VESK_ASSIGN(bool references, git_refs::recover_received(root, cloud, anchor, rules, state_dir, settings));
        if (references) return fail(priority::recheck());
    }

    bool upload = !classification.outgoing.empty() || classification.new_local_file ||
                  classification.new_local_directory || !downloaded.kept_local.empty() || extra_work != 0;
    print_lines({fmt::format("需要上行 flow   : {}", upload ? "true" : "false")});

    if (upload) {
        // The upload pass reads the anchor store again itself, and walks the folder again unless
        // nothing since the classification's walk can have changed it: nothing was removed
        // following the cloud, and the download pass neither made nor landed anything. Then that
        // walk stands for the pass's own, as the early walk stands for the attempt's first one.
        // What this attempt gathered for the download pass is let go first.
        std::optional<KeptWalk> kept;
        if (full && classification.files_following_cloud.empty() &&
            classification.directories_following_cloud.empty() && !downloaded.changed_folder) {
            auto entries = take_walk(classification);
            if (entries && entries->size() == walked_entries) kept = KeptWalk{std::move(*entries), std::move(walk_report)};
        }
        classification.local_files = {};
        classification.local_directories = {};
        cloud = {};
        anchor_by_path = {};
        if (full)
            VESK_TRY(run_flow(round, root, listing, observed, downloaded.kept_local,
                              classification.empty_directory_deletions, full->scans, &rules, std::move(kept)));
    } else {
        VESK_TRY(finish_directory_observation(anchor));
    }

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_lines({fmt::format("sync 完成，耗时 {:.3f} s", seconds)});
    // The round is over: a process that ends with it leaves these to its exit.
    if (full) {
        leave_to_exit(listing);
        leave_to_exit(anchor_by_path);
        leave_to_exit(cloud);
        leave_to_exit(classification);
        leave_to_exit(root.excluded_entries);
    }
    return {};
}

RoundReconcile round_reconcile() {
    return [](const RoundContext& round) -> ReconcileAttempt {
        auto scans = std::make_shared<UploadScans>();
        scans->now = round.wall_clock();
        auto context = std::make_shared<const RoundContext>(round);
        return [scans, context = std::move(context)](SyncRoot& root) -> Status {
            return reconcile(*context, root, FullRound{*scans});
        };
    };
}

}  // namespace vesk::commands
