// The commit publisher: how a new listing becomes the agreed state on both sides.
//
// A listing is agreed only when the server accepted it and the anchor store records it. Between
// the two the phone may lose its connection or be killed, and the server may or may not have
// committed. When the server takes commit attempts, the publisher first records the attempt
// (`CurrentAttempt`, under the anchor meta key "current_attempt") with a random token that names it
// on the server, then sends the listing under that token, and stores the confirmed entries in the
// same transaction that drops the record. A record left behind by an interrupted commit is settled
// by `recover_current_attempt`: the server is asked what became of the token, and the committed
// listing is applied, or the record dropped. The key doubles as the lock between the upload pass
// and the file-operations worker: it is inserted only while absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchor.h"
#include "error.h"
#include "json.h"
#include "listing_store.h"
#include "transfer.h"
#include "transfer/pages.h"

namespace vesk::commands {

// The refusals and failures of publishing, byte for byte.
inline constexpr std::string_view TOKEN_FAILED = "无法生成同步回执编号：{}";
inline constexpr std::string_view ATTEMPT_PENDING = "还有未确认的目录提交，请重试";
inline constexpr std::string_view ATTEMPT_MOVED = "同步回执处理期间状态已变化，请重试";
inline constexpr std::string_view ATTEMPT_OF_OTHER_CONNECTION = "未确认的同步属于其他连接，请重新选择同步文件夹";
inline constexpr std::string_view ATTEMPT_UNRESOLVED = "等待确认上次同步结果，已保留本地操作：{}";

// A commit in flight, kept as compact JSON text under "current_attempt" until it is settled.
struct CurrentAttempt {
    std::string server;
    std::string user;
    std::string channel;
    // 64 lowercase hexadecimal characters: 32 random bytes.
    std::string token;
    // The entries the commit will store, as the caller gave them (before current_id is set).
    std::vector<anchor::Entry> entries;
    // The parent revision of a partial commit; absent for a whole-tree commit.
    std::optional<std::string> partial_parent;

    // Compact text, members in the order above; "partial_parent" is left out when absent.
    std::string to_text() const;

    // Reads the object form (members in any order, unknown ones ignored, "partial_parent" missing
    // or null for none) or the array form of five or six values in the order above. A member given
    // twice, a missing one ("missing field" naming it) or a value of the wrong type fails as a
    // JSON error.
    static Result<CurrentAttempt> from_json(const json::Value& value);
    static Result<CurrentAttempt> parse(std::string_view text);

    bool operator==(const CurrentAttempt&) const = default;
};

// A fresh attempt token: 32 bytes of the system's secure random source as 64 lowercase hexadecimal
// characters. A failing source: "无法生成同步回执编号：{}" ("invalid input").
Result<std::string> attempt_token();

// The caller's last look before the listing goes out (it runs right before the post).
using PreCommitCheck = std::function<Status()>;
// The same look, which may also complete the entries the commit stores with what it learnt of the
// files (the volume receipt of a body it read once more after its change time had settled). The
// recorded attempt keeps the entries as they were given: a commit settled from the record stores
// them without what the look added.
using PreCommitReading = std::function<Status(std::vector<anchor::Entry>& entries)>;

// The entries a commit stores, made when the commit needs them instead of held through all of it:
// a commit of many files writes their record into the store from them, a piece at a time, and
// so holds neither the record's text nor a list of the entries. `each` hands every entry to `visit`, one at a time and
// in the order the commit stores them (an entry is valid only during its call); it may be asked
// more than once and must hand over the same entries every time, except for what the last look
// adds to them (see `PreCommitReading`). `make` gives them once more as the stored list, once the
// last look ran; it is asked once, at the end, and may give up whatever it made them from.
struct CommitEntries {
    std::function<void(const std::function<void(const anchor::Entry&)>& visit)> each;
    std::function<std::vector<anchor::Entry>()> make;
    // Set by a caller of many entries in place of `make`: the stored entries are then made from
    // `each` as compact rows, once the server confirmed (it then hands over what the last look
    // added), and `let_go` runs once they are made, for the caller to give up what it made them
    // from.
    std::function<void()> let_go;
};

// The listing a commit posts, made when the commit is about to send it: once the record is
// written and its text given up, so that a commit of many files never holds the listing's text
// beside the record's. Asked once, and not at all when the commit stops before.
using ListingMaker = std::function<transfer::pages::EntryTexts()>;

// Publishes one listing. Built by the caller for one commit, or once for the worker's whole run;
// every member is borrowed.
struct Publisher {
    std::string_view server;
    std::string_view user;
    std::string_view channel;
    const transfer::Client& client;
    anchor::Anchor& anchor;
    // The server takes commit attempts (the listing announced "snapshotAttempts").
    bool attempts = false;
    // A partial commit: entries outside the parent revision keep their own current_id.
    bool partial = false;

    // Posts `listing` (a JSON array of listing entries) on `parent` and, once the server
    // confirmed it, stores `entries` with the new revision id. With attempts the record is stored
    // before anything is sent, the listing goes inline or as pages under its token, and the two
    // folder lists travel with the commit; without attempts a left-over record refuses the commit
    // before the post, and the folder lists are not sent. `pre_commit` runs right before the
    // listing is posted. The new revision id.
    Result<std::string> commit(std::optional<std::string_view> parent, json::Value listing,
                               std::vector<anchor::Entry> entries,
                               const std::vector<std::string>& empty_directory_deletions,
                               const std::vector<std::string>& recreated_directories,
                               const PreCommitCheck& pre_commit) const;
    Result<std::string> commit(std::optional<std::string_view> parent, json::Value listing,
                               std::vector<anchor::Entry> entries,
                               const std::vector<std::string>& empty_directory_deletions,
                               const std::vector<std::string>& recreated_directories,
                               const PreCommitReading& pre_commit) const;
    // The same for a listing given as its entries' texts.
    Result<std::string> commit(std::optional<std::string_view> parent, transfer::pages::EntryTexts listing,
                               std::vector<anchor::Entry> entries,
                               const std::vector<std::string>& empty_directory_deletions,
                               const std::vector<std::string>& recreated_directories,
                               const PreCommitReading& pre_commit) const;
    // The same with the entries made when they are needed: the record is written from `each`
    // before anything is sent (after the last look when there are no attempts, as the note of the
    // post), and the entries stored are those `make` gives after the server confirmed.
    Result<std::string> commit(std::optional<std::string_view> parent, transfer::pages::EntryTexts listing,
                               const CommitEntries& entries,
                               const std::vector<std::string>& empty_directory_deletions,
                               const std::vector<std::string>& recreated_directories,
                               const PreCommitCheck& pre_commit) const;
    // The same with the listing made when it is sent (`ListingMaker`). The record is not held
    // while the commit runs: what the store holds is checked against its length and SHA-256.
    Result<std::string> commit(std::optional<std::string_view> parent, const ListingMaker& listing,
                               const CommitEntries& entries,
                               const std::vector<std::string>& empty_directory_deletions,
                               const std::vector<std::string>& recreated_directories,
                               const PreCommitCheck& pre_commit) const;
};

// Settles a commit record left by an interrupted publish. True when the server had committed it
// and the committed entries are now stored; false when there was no record, or the server
// cancelled the attempt and the record was dropped. A record of another server, user or channel
// is refused and left in place. A failed resolution keeps the record: "would block" when the
// failure is transient, "invalid input" otherwise.
Result<bool> recover_current_attempt(anchor::Anchor& anchor, const transfer::Client& client,
                                     std::string_view server, std::string_view user,
                                     std::string_view channel);

// Settles the note of a post without an attempt token whose reply never came: every noted file
// that the listing now lists with the very weave the post gave it is stored as agreed (this
// device's own upload, however the folder moved on since), and the note is dropped. A note of
// another server, user or channel, or one that does not read, is dropped alone.
Status recognise_unconfirmed_post(anchor::Anchor& anchor, const listing::ListingView& listing,
                                  std::string_view server, std::string_view user, std::string_view channel);

}  // namespace vesk::commands
