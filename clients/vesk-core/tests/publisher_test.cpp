// The commit publisher and the settling of interrupted commits, against the loopback test service
// with a real anchor store: the record stored before anything is sent, the listing inline or as
// pages, the entries stored only after the server confirmed, and every way a commit can be left
// unsettled (server error, dropped reply after the commit, stale parent, resolve unavailable, a
// record of another connection).
#include "commands/publisher.h"

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "anchor.h"
#include "commands/catalog.h"
#include "support/listing_forms.h"
#include "transfer_fixture.h"

namespace vesk::testing {
namespace {

using commands::CurrentAttempt;
using commands::Publisher;

constexpr const char* ATTEMPTS_PATH = "/api/vesk/v1/current/attempts";
// The star covers the part that differs from attempt to attempt, both in planned faults and in log
// queries.
constexpr const char* RESOLVE_PATH = "/api/vesk/v1/current/attempts/*/resolve";

// The server's side of a directory. It carries the same kind, time and size as dir_row, so a
// listing and the stored entries of a test describe the same thing.
json::Value dir_listing_entry(const std::string& path) {
    json::Value e = json::Value::object();
    e["kind"] = "dir";
    e["mtime_ns"] = 7;
    e["path"] = path;
    e["size"] = 0;
    e["weave_digest"] = nullptr;
    return e;
}

// The store's side of a directory. Without current_id it is an entry as handed to a commit; with
// one it is the row expected after the commit, stamped with the confirmed revision.
anchor::Entry dir_row(const std::string& path, std::optional<std::string> current_id = std::nullopt) {
    anchor::Entry e;
    e.path = path;
    e.kind = "dir";
    e.mtime_ns = 7;
    e.current_id = std::move(current_id);
    return e;
}

class PublisherTest : public ServiceTest {
protected:
    // The base class goes first, since the service and client come from it. The log is cleared
    // last, so checks for an empty log see only what the test itself sends.
    void SetUp() override {
        ServiceTest::SetUp();
        auto opened = anchor::Anchor::open(dir_.path() / "anchor.db");
        ASSERT_TRUE(opened) << opened.error().debug();
        anchor_.emplace(std::move(*opened));
        client_.emplace(client());
        ASSERT_TRUE(service().clear_log());
    }

    // Makes a new publisher on each call over the fixture's one store and client. `attempts`
    // chooses between a recorded attempt and a direct post; `partial` marks a commit that does not
    // cover the whole tree.
    Publisher publisher(bool attempts = true, bool partial = false) {
        return Publisher{server_, service().user(), "personal", *client_, *anchor_,
                         attempts, partial};
    }

    // A second connection on the same store, as another step of the round would open it.
    anchor::Anchor other_connection() {
        // A separate SQLite connection sees only committed data, so whatever is read through it
        // was really stored and is not pending in a transaction of the first connection.
        auto opened = anchor::Anchor::open(dir_.path() / "anchor.db");
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    // Gives the raw text of the waiting record, or nothing if there is none. A failed read also
    // gives nothing, but fails the test as well.
    std::optional<std::string> stored_attempt() {
        auto v = anchor_->meta_get(anchor::CURRENT_ATTEMPT);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }

    // Reads the whole table. Tests compare it as an ordered list, so expected entries have to be
    // in path order.
    std::vector<anchor::Entry> rows() {
        auto all = anchor_->all();
        EXPECT_TRUE(all);
        return all ? *all : std::vector<anchor::Entry>{};
    }

    // Asks the test service directly for the channel's current revision, bypassing the client and
    // the store, so tests can tell what the server decided from what was recorded locally. Nothing
    // is returned while the channel has no revision.
    std::optional<std::string> server_current() {
        auto state = service().control_get("state");
        EXPECT_TRUE(state);
        const auto& cur = (*state)["states"]["personal"]["current"];
        return cur.is_string() ? std::optional<std::string>(cur.get<std::string>()) : std::nullopt;
    }

    // Commits a listing with one directory "a" under attempts (the common first step).
    Result<std::string> commit_a(std::optional<std::string_view> parent = std::nullopt,
                                 const commands::PreCommitCheck& check = [] { return Status{}; }) {
        // The listing is what the server receives and the entry is what the store keeps; the
        // commit takes both. The two empty lists are the folder lists sent along with an attempt.
        json::Value listing = json::Value::array({dir_listing_entry("a")});
        return publisher().commit(parent, listing, {dir_row("a")}, {}, {}, check);
    }

    // The same with or without attempts, noting in `looked` whether the last look ran.
    Result<std::string> commit_a_looked(bool attempts, bool& looked) {
        json::Value listing = json::Value::array({dir_listing_entry("a")});
        // A refused commit must leave `looked` unset, which shows how far the publisher got before
        // giving up.
        return publisher(attempts).commit(std::nullopt, listing, {dir_row("a")}, {}, {}, [&] {
            looked = true;
            return Status{};
        });
    }

    TempDir dir_;
    std::string server_ = "https://server.example";
    // Both are optional because they can be made only in SetUp, once the service is there and
    // opening the store has succeeded.
    std::optional<anchor::Anchor> anchor_;
    std::optional<transfer::Client> client_;
};

TEST_F(PublisherTest, AttemptIsRecordedBeforeAnythingIsSentAndSettledInOneStep) {
    std::string token_seen;
    // The check passed to commit is the last thing run before the post, so its body can observe
    // the state between storing the record and sending it.
    auto id = commit_a(std::nullopt, [&]() -> Status {
        // Right before the post: the record is in the store, and nothing has gone out yet.
        auto other = other_connection();
        auto text = other.meta_get(anchor::CURRENT_ATTEMPT);
        EXPECT_TRUE(text && *text);
        auto record = CurrentAttempt::parse(**text);
        EXPECT_TRUE(record) << record.error().debug();
        token_seen = record->token;
        EXPECT_EQ(record->server, server_);
        // The recorded entries carry no revision yet; the id is known only after the server has
        // answered.
        EXPECT_EQ(record->entries, std::vector<anchor::Entry>{dir_row("a")});
        EXPECT_TRUE(log(ATTEMPTS_PATH, "POST").empty());
        // This is a first commit, so no current revision may be stored before the server confirms
        // one.
        EXPECT_FALSE(*other.meta_get(anchor::CURRENT_ID));
        return {};
    });
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_EQ(token_seen.size(), 64u);
    EXPECT_TRUE(transfer::is_lower_hex64(token_seen));

    auto posts = log(ATTEMPTS_PATH, "POST");
    ASSERT_EQ(posts.size(), 1u);
    auto body = nlohmann::json::parse(posts[0]["body"].get<std::string>());
    // The token sent must be the recorded one, since recovery later has only the record from which
    // to ask about this attempt.
    EXPECT_EQ(body["attempt"], token_seen);
    EXPECT_TRUE(body.contains("entries"));
    // Empty folder lists are left out of the body, not sent as empty arrays.
    EXPECT_FALSE(body.contains("deleteEmptyDirectories"));

    EXPECT_EQ(server_current(), *id);
    // After success the three changes show together: the record is gone, the new id is stored and
    // the row carries that id.
    EXPECT_FALSE(stored_attempt());
    EXPECT_EQ(*anchor_->meta_get(anchor::CURRENT_ID), *id);
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("a", *id)});
}

TEST_F(PublisherTest, TokensAreFreshEveryTime) {
    // The token is what ties a record to one attempt on the server, so two attempts must not share
    // one.
    auto a = commands::attempt_token();
    auto b = commands::attempt_token();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(transfer::is_lower_hex64(*a));
}

TEST_F(PublisherTest, LargeListingTravelsAsPagesAndFolderListsGoWithTheCommit) {
    json::Value listing = json::Value::array();
    std::vector<anchor::Entry> entries;
    // Enough entries to move the listing from the body into pages. Starting at 100000 gives every
    // name six digits, so the paths from d100000 to d108191 sort the same way as the numbers.
    for (int i = 0; i < 8192; ++i) {
        std::string path = "d" + std::to_string(100000 + i);
        listing.push_back(dir_listing_entry(path));
        entries.push_back(dir_row(path));
    }
    // The first folder list becomes deleteEmptyDirectories and the second recreateDirectories;
    // swapping the two arguments would ask for the opposite.
    auto id = publisher().commit(std::nullopt, listing, entries, {"gone"}, {"d100000"}, [] { return Status{}; });
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_FALSE(log("/api/vesk/v1/current/attempts/*/pages/*", "PUT").empty());
    auto posts = log(ATTEMPTS_PATH, "POST");
    ASSERT_EQ(posts.size(), 1u);
    auto body = nlohmann::json::parse(posts[0]["body"].get<std::string>());
    // The body then refers to the uploaded pages in place of carrying the entries itself.
    EXPECT_TRUE(body.contains("entryPages"));
    EXPECT_FALSE(body.contains("entries"));
    EXPECT_EQ(body["deleteEmptyDirectories"], nlohmann::json::array({"gone"}));
    EXPECT_EQ(body["recreateDirectories"], nlohmann::json::array({"d100000"}));
    EXPECT_EQ(rows().size(), 8192u);
    EXPECT_FALSE(stored_attempt());
}

TEST_F(PublisherTest, ServerErrorLeavesEntriesAndKeepsTheRecordUntilResolvedAsCancelled) {
    // An existing row at another revision makes it visible that neither the failed commit nor its
    // recovery touches stored entries.
    ASSERT_TRUE(anchor_->upsert_many(std::vector<anchor::Entry>{dir_row("old", "r0")}));
    fault({{"path", ATTEMPTS_PATH}, {"method", "POST"}, {"action", "status"}, {"status", 500}, {"times", 1}});
    auto id = commit_a();
    ASSERT_FALSE(id);
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("old", "r0")});
    // An error status does not tell the client whether the commit took effect, so the record has
    // to stay until the server is asked.
    auto kept = stored_attempt();
    ASSERT_TRUE(kept);

    // The result holds true when the commit turned out to have happened and was applied, and false
    // when it was cancelled or there was nothing to settle. Failing to find out is an error, not
    // false.
    auto settled = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
    ASSERT_TRUE(settled) << settled.error().debug();
    EXPECT_FALSE(*settled);
    EXPECT_FALSE(stored_attempt());
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("old", "r0")});
    EXPECT_FALSE(*anchor_->meta_get(anchor::CURRENT_ID));
}

TEST_F(PublisherTest, ReplyLostAfterTheServerCommittedIsAppliedWithoutPostingAgain) {
    // With `after` set the request is handled first and only the reply is dropped, so the server
    // has a new revision while the caller sees a failure.
    fault({{"path", ATTEMPTS_PATH}, {"method", "POST"}, {"action", "drop"}, {"after", true}, {"times", 1}});
    auto id = commit_a();
    ASSERT_FALSE(id);
    auto committed = server_current();
    ASSERT_TRUE(committed);
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(stored_attempt());

    // Clearing the log here leaves only the requests of the recovery to be counted below.
    ASSERT_TRUE(service().clear_log());
    auto settled = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
    ASSERT_TRUE(settled) << settled.error().debug();
    EXPECT_TRUE(*settled);
    EXPECT_FALSE(stored_attempt());
    EXPECT_EQ(*anchor_->meta_get(anchor::CURRENT_ID), *committed);
    // The entries come from the stored record, since recovery is not given them, and are stamped
    // with the id the server reports.
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("a", *committed)});
    // One resolve request is enough; posting the commit again could make a second revision.
    EXPECT_EQ(log(RESOLVE_PATH, "POST").size(), 1u);
    EXPECT_TRUE(log(ATTEMPTS_PATH, "POST").empty());

    // Nothing left to settle: a second recovery asks nothing.
    ASSERT_TRUE(service().clear_log());
    auto again = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(log("/api/*").empty());
}

TEST_F(PublisherTest, StaleParentKeepsTheRecordAndTheServerCancelsIt) {
    auto first = commit_a();
    ASSERT_TRUE(first);
    // Another device moves the channel on.
    ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", nlohmann::json::array()}}));
    json::Value listing = json::Value::array({dir_listing_entry("b")});
    // The parent was current when the first commit returned, but the channel has moved on since,
    // so the server refuses this one.
    auto id = publisher().commit(*first, listing, {dir_row("b")}, {}, {}, [] { return Status{}; });
    ASSERT_FALSE(id);
    EXPECT_TRUE(transfer::TransferError::is_stale_current(id.error()));
    // Even this definite refusal does not make the publisher drop its record. Clearing it is left
    // to recovery, so there is one place where an attempt is settled.
    ASSERT_TRUE(stored_attempt());
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("a", *first)});

    auto settled = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
    ASSERT_TRUE(settled) << settled.error().debug();
    EXPECT_FALSE(*settled);
    EXPECT_FALSE(stored_attempt());
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("a", *first)});
}

TEST_F(PublisherTest, ResolveFailuresKeepTheRecordWithTheirKind) {
    struct Case {
        int status;
        ErrorKind kind;
    };
    // Statuses that may pass with time (503, 502, 429) come out as WouldBlock, while 404 and 401
    // come out as InvalidInput. Callers can use the kind to tell the two groups apart.
    for (Case c : {Case{503, ErrorKind::WouldBlock}, Case{502, ErrorKind::WouldBlock}, Case{429, ErrorKind::WouldBlock},
                   Case{404, ErrorKind::InvalidInput}, Case{401, ErrorKind::InvalidInput}}) {
        SCOPED_TRACE(c.status);
        // Each round starts with no fault left over, so the status planned below is the one that
        // answers.
        ASSERT_TRUE(service().clear_faults());
        // The record is written by hand, because only its token and connection matter for asking
        // the server.
        ASSERT_TRUE(anchor_->meta_set(anchor::CURRENT_ATTEMPT,
                                      CurrentAttempt{server_, service().user(), "personal", std::string(64, 'a'), {}, {}}
                                          .to_text()));
        auto before = stored_attempt();
        fault({{"path", RESOLVE_PATH}, {"method", "POST"}, {"action", "status"}, {"status", c.status}, {"times", 1}});
        auto settled = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error().kind(), c.kind);
        // The message says that the result of the last sync still awaits confirmation and the
        // local operation is kept; the HTTP status follows it.
        EXPECT_TRUE(settled.error().message().starts_with("等待确认上次同步结果，已保留本地操作：Vesk 服务端返回 HTTP "))
            << settled.error().message();
        EXPECT_EQ(stored_attempt(), before);
    }
}

TEST_F(PublisherTest, RecordOfAnotherConnectionIsRefusedUntouchedAndNothingIsSent) {
    struct Case {
        std::string server, user, channel;
    };
    // Each case differs from the fixture's connection in exactly one of server, user and channel,
    // so every one of the three has to be compared.
    for (const Case& c : {Case{"https://other.example", service().user(), "personal"},
                          Case{server_, "someone-else", "personal"}, Case{server_, service().user(), "ch-other"}}) {
        std::string text = CurrentAttempt{c.server, c.user, c.channel, std::string(64, 'b'), {dir_row("x")}, {}}.to_text();
        ASSERT_TRUE(anchor_->meta_set(anchor::CURRENT_ATTEMPT, text));
        ASSERT_TRUE(service().clear_log());
        auto settled = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error().message(), commands::ATTEMPT_OF_OTHER_CONNECTION);
        EXPECT_EQ(settled.error().kind(), ErrorKind::InvalidInput);
        // The text must be the same as before: the record still belongs to the other connection,
        // which may need it to settle its own commit.
        EXPECT_EQ(stored_attempt(), text);
        // The mismatch is found from the record alone, so its token is not sent over the wrong
        // connection.
        EXPECT_TRUE(log("/api/*").empty());
        EXPECT_TRUE(rows().empty());
    }
}

TEST_F(PublisherTest, PendingRecordRefusesEveryPublishBeforeAnythingIsSent) {
    std::string text = CurrentAttempt{server_, service().user(), "personal", std::string(64, 'c'), {}, {}}.to_text();
    ASSERT_TRUE(anchor_->meta_set(anchor::CURRENT_ATTEMPT, text));
    ASSERT_TRUE(anchor_->upsert_many(std::vector<anchor::Entry>{dir_row("old", "r0")}));
    // A direct post is refused as well: moving the channel on while an earlier attempt is open
    // would leave that attempt's outcome unclear.
    for (bool attempts : {true, false}) {
        SCOPED_TRACE(attempts);
        bool checked = false;
        auto id = commit_a_looked(attempts, checked);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message(), commands::ATTEMPT_PENDING);
        EXPECT_EQ(id.error().kind(), ErrorKind::InvalidInput);
        // The refusal comes before the last look, so the caller's check does not run for a commit
        // that cannot go ahead.
        EXPECT_FALSE(checked);
        EXPECT_TRUE(log("/api/*").empty());
        EXPECT_FALSE(server_current());
        EXPECT_EQ(stored_attempt(), text);
        EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("old", "r0")});
    }
}

TEST_F(PublisherTest, WithoutAttemptsTheListingIsPostedDirectly) {
    json::Value listing = json::Value::array({dir_listing_entry("a")});
    // A folder list is passed on purpose: a direct post has no place for it, and the body below
    // must not contain it.
    auto id = publisher(false).commit(std::nullopt, listing, {dir_row("a")}, {"ignored"}, {}, [] { return Status{}; });
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_TRUE(log(ATTEMPTS_PATH, "POST").empty());
    auto posts = log("/api/vesk/v1/current", "POST");
    ASSERT_EQ(posts.size(), 1u);
    auto body = nlohmann::json::parse(posts[0]["body"].get<std::string>());
    EXPECT_FALSE(body.contains("deleteEmptyDirectories"));
    // The row is stamped with the returned id just as after an attempt, so later steps need not
    // know which way it was committed.
    EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("a", *id)});
}

TEST_F(PublisherTest, EntriesMadeWhenAskedAreRecordedAsGivenAndStoredOnlyOnceTheServerConfirmed) {
    // The file's entry gains a receipt from the last look; the record of an attempt is written
    // before it, the note of a post without one after it.
    for (bool attempts : {true, false}) {
        SCOPED_TRACE(attempts);
        anchor::Entry file;
        file.path = "f";
        file.kind = "file";
        // The time differs between the rounds, 9 and then 10, so the file's row from the first
        // round cannot pass for the one of the second.
        file.mtime_ns = attempts ? 9 : 10;
        file.size = 3;
        file.weave_digest = std::string(64, 'e');
        ASSERT_TRUE(service().clear_faults());
        bool looked = false;
        int made = 0;
        // Builds the entries from the current state: before the last look the file has no receipt,
        // after it the file has one. Comparing with given() therefore shows at which moment the
        // publisher read them.
        auto given = [&] {
            std::vector<anchor::Entry> out{dir_row("a"), file};
            if (looked) out[1].verified_file = "receipt";
            return out;
        };
        commands::CommitEntries entries;
        // `each` visits the entries for writing the record or note, and `make` builds the list
        // that is stored; they are separate because the two happen at different times.
        entries.each = [&](const std::function<void(const anchor::Entry&)>& visit) {
            for (const auto& e : given()) visit(e);
        };
        entries.make = [&] {
            ++made;
            return given();
        };
        std::optional<CurrentAttempt> recorded;
        auto check = [&]() -> Status {
            // Only an attempt has a record at this point. For a direct post nothing is found and
            // `recorded` stays empty.
            if (auto text = other_connection().meta_get(anchor::CURRENT_ATTEMPT); text && *text)
                recorded = *CurrentAttempt::parse(**text);
            EXPECT_EQ(made, 0);
            looked = true;
            return {};
        };
        json::Value listing = json::Value::array({dir_listing_entry("a")});
        if (!attempts) {
            // A post whose reply is lost leaves its note, and stores nothing.
            fault({{"path", "/api/vesk/v1/current"}, {"method", "POST"}, {"action", "drop"}, {"after", true},
                   {"times", 1}});
            auto lost = publisher(false).commit(std::nullopt, transfer::pages::EntryTexts(listing), entries, {}, {},
                                                commands::PreCommitCheck(check));
            ASSERT_FALSE(lost);
            // With no confirmation nothing was to be stored, so the list was not built.
            EXPECT_EQ(made, 0);
            auto note = anchor_->meta_get(anchor::UNCONFIRMED_POST);
            ASSERT_TRUE(note && *note);
            // The note has the same form as an attempt's record. `looked` is true by now, so
            // given() includes the receipt, and so must the note.
            EXPECT_EQ(CurrentAttempt::parse(**note)->entries, given());
            // An empty list of entries stores nothing and only drops the note, which clears the
            // way for the commit that should succeed.
            ASSERT_TRUE(anchor_->upsert_many_dropping({}, anchor::UNCONFIRMED_POST));
            // Without this the file would already carry its receipt before the second look, and
            // the order could no longer be seen.
            looked = false;
        }
        const std::optional<std::string> current = *anchor_->meta_get(anchor::CURRENT_ID);
        // The parent is a view into `current`, which therefore has to stay alive and unchanged
        // until the commit returns.
        std::optional<std::string_view> parent;
        if (current) parent = *current;
        auto id = publisher(attempts).commit(parent, transfer::pages::EntryTexts(listing), entries, {}, {},
                                             commands::PreCommitCheck(check));
        ASSERT_TRUE(id) << id.error().debug();
        // In the direct round this total includes the post whose reply was lost, so exactly one
        // call means only the confirmed commit built the list.
        EXPECT_EQ(made, 1);
        if (attempts) {
            ASSERT_TRUE(recorded);
            // The record was written before the look, so its file has no receipt, although the
            // stored row checked below has one.
            EXPECT_EQ(recorded->entries, (std::vector<anchor::Entry>{dir_row("a"), file}));
        }
        std::vector<anchor::Entry> stored = given();
        // A whole-tree commit stamps every entry with the new revision, directories included.
        for (auto& e : stored) e.current_id = *id;
        EXPECT_EQ(rows(), stored);

        EXPECT_FALSE(stored_attempt());
    }
}

TEST_F(PublisherTest, TheListingIsMadeOnceItsRecordOrNoteIsStoredAndNotForACommitRefusedBefore) {
    const json::Value listing = json::Value::array({dir_listing_entry("a")});
    const std::vector<anchor::Entry> given{dir_row("a")};
    commands::CommitEntries entries;
    entries.each = [&](const std::function<void(const anchor::Entry&)>& visit) {
        for (const auto& e : given) visit(e);
    };
    // The entries stay fixed here; only the moment at which the listing is made is under test.
    entries.make = [&] { return given; };
    for (bool attempts : {true, false}) {
        SCOPED_TRACE(attempts);
        int made = 0;
        bool looked = false;
        auto make_listing = [&] {
            ++made;
            // The record of an attempt, or the note of a post without one, is in the store.
            auto other = other_connection();
            auto kept = other.meta_get(attempts ? anchor::CURRENT_ATTEMPT : anchor::UNCONFIRMED_POST);
            EXPECT_TRUE(kept && *kept);
            if (kept && *kept) EXPECT_EQ(CurrentAttempt::parse(**kept)->entries, given);
            // Made before the last look with attempts (the pages go first), after it without.
            EXPECT_EQ(looked, !attempts);
            return transfer::pages::EntryTexts(listing);
        };
        auto check = [&]() -> Status {
            looked = true;
            return {};
        };
        const std::optional<std::string> current = *anchor_->meta_get(anchor::CURRENT_ID);
        std::optional<std::string_view> parent;
        // In the second round the store holds the id of the first commit, which has to be given as
        // the parent or the server would find it stale.
        if (current) parent = *current;
        auto id = publisher(attempts).commit(parent, commands::ListingMaker(make_listing), entries, {}, {},
                                             commands::PreCommitCheck(check));
        ASSERT_TRUE(id) << id.error().debug();
        EXPECT_EQ(made, 1);
        EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("a", *id)});

        // A record still waiting refuses the commit before anything is made or sent.
        ASSERT_TRUE(anchor_->meta_insert_absent(anchor::CURRENT_ATTEMPT, "waiting"));
        // The count is reset because the successful commit already made one listing; the refused
        // one must not add another.
        made = 0;
        auto refused = publisher(attempts).commit(*id, commands::ListingMaker(make_listing), entries, {}, {},
                                                  commands::PreCommitCheck(check));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), commands::ATTEMPT_PENDING);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(stored_attempt(), "waiting");
        // Drops the planted record, which would otherwise refuse the commit of the next round.
        ASSERT_TRUE(anchor_->upsert_many_dropping({}, anchor::CURRENT_ATTEMPT));
    }
}

TEST_F(PublisherTest, EntriesMadeAsRowsAreStoredAsTheListOfThemWouldBe) {
    // Whole-tree and partial commits, with and without attempts: a file, a directory of the parent
    // revision, one of another, one without, texts absent and present; `let_go` runs once, after
    // the server confirmed and before anything is stored.
    for (bool partial : {false, true})
        for (bool attempts : {true, false}) {
            SCOPED_TRACE(fmt::format("partial {} attempts {}", partial, attempts));
            const std::optional<std::string> current = *anchor_->meta_get(anchor::CURRENT_ID);
            std::optional<std::string_view> parent;
            if (current) parent = *current;
            // Each round starts from a whole-tree commit of one directory. It supplies a parent
            // revision the server accepts and a known table against which to check that nothing is
            // stored too early.
            auto base = publisher(attempts).commit(parent, json::Value::array({dir_listing_entry("base")}),
                                                   {dir_row("base")}, {}, {}, [] { return Status{}; });
            ASSERT_TRUE(base) << base.error().debug();
            anchor::Entry file;
            file.path = "d/f";
            file.kind = "file";
            file.mtime_ns = -5;
            file.size = 3;
            file.weave_digest = std::string(64, 'e');
            file.verified_file = "receipt";
            // The file starts at a foreign revision to show that files take the new id whatever
            // they carried before.
            file.current_id = "older";
            anchor::Entry of_parent = dir_row("d", *base);
            of_parent.directory_identity = "dev:ino";
            // "base" is not among these entries, so it has to be gone afterwards: for a partial
            // commit too, the list given is the complete new table.
            const std::vector<anchor::Entry> given{dir_row("a", "other revision"), of_parent, file, dir_row("z")};
            int let_go = 0;
            commands::CommitEntries entries;
            entries.each = [&](const std::function<void(const anchor::Entry&)>& visit) {
                // The entries may be visited only before let_go; after it the caller is free to
                // release them, so a later visit could read freed data.
                EXPECT_EQ(let_go, 0);
                for (const auto& e : given) visit(e);
            };
            entries.let_go = [&] {
                ++let_go;
                EXPECT_TRUE(server_current());
                // At this moment the table must still be that of the base commit, since replacing
                // the rows comes after the entries are released.
                EXPECT_EQ(rows(), std::vector<anchor::Entry>{dir_row("base", *base)});
            };
            json::Value listing = json::Value::array();
            // The listing's own entries are the server's to check; what is stored is the entries.
            for (const char* p : {"a", "d", "z"}) listing.push_back(dir_listing_entry(p));
            auto id = publisher(attempts, partial)
                          .commit(*base, transfer::pages::EntryTexts(listing), entries, {}, {},
                                  commands::PreCommitCheck([] { return Status{}; }));
            ASSERT_TRUE(id) << id.error().debug();
            EXPECT_EQ(let_go, 1);
            std::vector<anchor::Entry> stored = given;
            std::optional<std::string_view> expected_id;
            // With the parent's id, mark_observed applies the partial rule, where it matters which
            // revision a directory carries; with nothing given it applies the whole-tree rule.
            if (partial) expected_id = *base;
            commands::mark_observed(stored, *id, expected_id);
            // Rows come back in path order, so the expected list is sorted before the comparison.
            std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
            EXPECT_EQ(rows(), stored);
            EXPECT_EQ(*anchor_->meta_get(anchor::CURRENT_ID), *id);
            EXPECT_FALSE(stored_attempt());
            // Neither key may remain in either mode, or the next commit or recovery would act on a
            // finished one.
            EXPECT_FALSE(*anchor_->meta_get(anchor::UNCONFIRMED_POST));
        }
}

TEST_F(PublisherTest, ALargeRecordOrNoteIsStoredAsItsWholeTextWouldBe) {
    // Enough entries for a record of several MiB, written into the store in many pieces.
    std::vector<anchor::Entry> given;
    // The 300-byte name part and the 64-digit digest alone give 364 bytes an entry, or 2,184,000
    // bytes for 6000 entries, which is already above the 2,097,152 checked below.
    for (int i = 0; i < 6000; ++i) {
        anchor::Entry e;
        // The quotes need escaping and the other characters take several bytes each, so a piece
        // that ends inside either would damage the stored text.
        e.path = fmt::format("dir {:04}/名前 \"{}\" {}", i / 100, i, std::string(300, 'p'));
        e.kind = "file";
        // Times of this size are above 2^53, so writing them through a double would lose the last
        // digits.
        e.mtime_ns = 1'700'000'000'000'000'000 + i;
        e.size = static_cast<std::uint64_t>(i) * 4096;
        e.weave_digest = fmt::format("{:064x}", i);
        e.verified_file = "receipt";
        given.push_back(std::move(e));
    }
    // The number in the name is not padded, so "10" sorts before "2" and the order of creation is
    // not path order. Sorting makes the list comparable with the rows read back.
    std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    commands::CommitEntries entries;
    entries.each = [&](const std::function<void(const anchor::Entry&)>& visit) {
        for (const auto& e : given) visit(e);
    };
    entries.let_go = [] {};
    for (bool attempts : {true, false}) {
        SCOPED_TRACE(attempts);
        std::optional<std::string> kept;
        // The listing is asked for once the record or note is stored and before the commit is
        // settled, which makes this the moment to take a copy of it.
        auto make_listing = [&] {
            kept = *other_connection().meta_get(attempts ? anchor::CURRENT_ATTEMPT : anchor::UNCONFIRMED_POST);
            return transfer::pages::EntryTexts(json::Value::array({dir_listing_entry("a")}));
        };
        const std::optional<std::string> current = *anchor_->meta_get(anchor::CURRENT_ID);
        std::optional<std::string_view> parent;
        if (current) parent = *current;
        auto id = publisher(attempts).commit(parent, commands::ListingMaker(make_listing), entries, {}, {},
                                             commands::PreCommitCheck([] { return Status{}; }));
        ASSERT_TRUE(id) << id.error().debug();
        ASSERT_TRUE(kept);
        EXPECT_GT(kept->size(), 2u << 20);
        // Byte for byte the text of the record, token and all.
        auto record = CurrentAttempt::parse(*kept);
        ASSERT_TRUE(record) << record.error().debug();
        // An attempt's record has its 64-digit token, while the note of a direct post has none, as
        // no attempt exists that could be resolved.
        EXPECT_EQ(record->token.size(), attempts ? 64u : 0u);
        // Writing the expected text needs the token first, which is random, so it is taken from
        // the parsed copy. Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes
        // of text.
        EXPECT_TRUE(*kept == (CurrentAttempt{server_, service().user(), "personal", record->token, given, {}}.to_text()));
        std::vector<anchor::Entry> stored = given;
        commands::mark_observed(stored, *id, std::nullopt);
        EXPECT_TRUE(rows() == stored);
        // The next commit stores every entry anew.
        ASSERT_TRUE(anchor_->remove_many(given | std::views::transform(&anchor::Entry::path)));
    }
}

TEST_F(PublisherTest, ARecordOrNoteTheStoreRefusesFailsTheCommitBeforeAnythingIsSent) {
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "anchor.db").c_str(), &raw), SQLITE_OK);
        // The trigger is part of the database, so it also acts on the fixture's open connection.
        // It aborts inserts into anchor_meta for every key but current_id, which hits the record
        // and the note alike.
        EXPECT_EQ(sqlite3_exec(raw,
                               "CREATE TRIGGER refuse BEFORE INSERT ON anchor_meta WHEN NEW.key <> 'current_id' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before any commit runs, so this connection cannot hold a lock that would fail the
        // commit for another reason.
        sqlite3_close(raw);
    }
    for (bool attempts : {true, false}) {
        SCOPED_TRACE(attempts);
        bool checked = false;
        auto id = commit_a_looked(attempts, checked);
        ASSERT_FALSE(id);
        // The trigger's own text follows the store's prefix, which shows that the commit failed on
        // this write and not somewhere else.
        EXPECT_EQ(id.error().message(), "anchor SQLite 错误: refused");
        EXPECT_EQ(checked, !attempts);  // without attempts the last look comes before the note
        EXPECT_TRUE(log("/api/*").empty());
        // The failed write must leave nothing behind, or every later commit would be refused for
        // an attempt that was not sent.
        EXPECT_FALSE(stored_attempt());
        EXPECT_FALSE(*anchor_->meta_get(anchor::UNCONFIRMED_POST));
        EXPECT_TRUE(rows().empty());
    }
}

TEST_F(PublisherTest, FailedPreCommitCheckSendsNoCommitAndKeepsTheRecord) {
    // The explicit Status gives the lambda the return type the check needs; fail alone has another
    // type.
    auto id = commit_a(std::nullopt, [] { return Status(fail(ErrorKind::Other, "changed")); });
    ASSERT_FALSE(id);
    // The check's error reaches the caller unchanged, so a caller can recognise its own reason for
    // stopping.
    EXPECT_EQ(id.error().message(), "changed");
    EXPECT_TRUE(log(ATTEMPTS_PATH, "POST").empty());
    // The record was stored before the check ran and is kept; the next recovery settles it like
    // any other open attempt.
    EXPECT_TRUE(stored_attempt());
    EXPECT_TRUE(rows().empty());
}

TEST_F(PublisherTest, RecordChangedBetweenSendingAndStoringIsReported) {
    auto id = commit_a(std::nullopt, [&]() -> Status {
        auto other = other_connection();
        // Plays another process that replaces the record during the commit. The check still
        // succeeds, so the commit goes on and the change is noticed only when the result is to be
        // stored.
        EXPECT_TRUE(other.meta_set(anchor::CURRENT_ATTEMPT, "{}"));
        return {};
    });
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), commands::ATTEMPT_MOVED);
    // The rows belong to the replaced record, so they are not stored even if the server accepted
    // the commit.
    EXPECT_TRUE(rows().empty());
    // The foreign record is left as it is; deleting it would lose the other side's open attempt.
    EXPECT_EQ(stored_attempt(), "{}");
}

TEST_F(PublisherTest, RecoveredPartialCommitKeepsDirectoriesOfOtherRevisions) {
    auto base = commit_a();
    ASSERT_TRUE(base);
    std::string token(64, 'd');
    json::Value listing = json::Value::array({dir_listing_entry("a"), dir_listing_entry("b")});
    // Sent through the client directly, so the server commits while the store knows nothing of it,
    // as after a lost reply.
    auto committed = client_->post_current_attempt("personal", *base, listing, token);
    ASSERT_TRUE(committed) << committed.error().debug();

    anchor::Entry file;
    file.path = "f";
    file.kind = "file";
    file.weave_digest = std::string(64, 'e');
    file.current_id = "older";
    std::vector<anchor::Entry> entries{dir_row("a", *base), dir_row("b", "older"), file};
    // The same token links this record to the commit above, and the base id as partial parent
    // tells recovery to apply the partial rule to directories.
    CurrentAttempt record{server_, service().user(), "personal", token, entries, *base};
    ASSERT_TRUE(anchor_->meta_set(anchor::CURRENT_ATTEMPT, record.to_text()));

    auto settled = commands::recover_current_attempt(*anchor_, *client_, server_, service().user(), "personal");
    ASSERT_TRUE(settled) << settled.error().debug();
    // True, because the server finds the token committed; the rows checked below come from the
    // record.
    EXPECT_TRUE(*settled);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].current_id, *committed);  // a: at the parent revision
    EXPECT_EQ(stored[1].current_id, "older");      // b: another revision's directory
    EXPECT_EQ(stored[2].current_id, *committed);  // f: files always move on
    EXPECT_EQ(*anchor_->meta_get(anchor::CURRENT_ID), *committed);
}

// A noted post is recognised alike in a listing value and in a compact one: files listed with the
// noted weave (the last entry of a path wins), nothing from entries of another shape.
TEST(UnconfirmedPostTest, BothFormsOfAListingRecogniseTheSameFiles) {
    auto file = [](std::string path, std::string digest) {
        anchor::Entry e;
        e.path = std::move(path);
        e.kind = "file";
        e.weave_digest = std::move(digest);
        return e;
    };
    // The note lists five files with different digests, so each one can agree or fail on its own
    // in the cases below.
    const CurrentAttempt note{"s", "u", "c", "", {file("a", "d1"), file("b", "d2"), file("c", "d3"), file("e", "d5"),
                                                  file("f", "d6")}, std::nullopt};
    struct Case {
        const char* listing;
        std::vector<std::string> agreed;
    };
    // In the first case a and e agree and c does so by its second entry. For b the only readable
    // digest is another one, f is listed as a directory, and the number 7 and the numeric path are
    // skipped. The other cases have no id, an object in place of the entries, no entries, or an
    // array at the top level.
    const Case cases[] = {
        {R"({"id":"r9","entries":[{"path":"a","kind":"file","weave_digest":"d1"},
            {"path":"b","kind":"file","weave_digest":"other"},
            {"path":"c","kind":"file","weave_digest":"other"},{"path":"c","kind":"file","weave_digest":"d3"},
            7,{"path":1,"kind":"file","weave_digest":"d6"},{"path":"b","kind":"file","weave_digest":2},
            {"path":"e","kind":"file","weave_digest":"d5","weave":{"drifts":[]}},
            {"path":"f","kind":"dir","weave_digest":"d6"}]})",
         {"a", "c", "e"}},
        {R"({"entries":[{"path":"a","kind":"file","weave_digest":"d1"}]})", {"a"}},
        {R"({"id":"r9","entries":{"path":"a","kind":"file","weave_digest":"d1"}})", {}},
        {R"({"id":"r9"})", {}},
        {R"([{"path":"a","kind":"file","weave_digest":"d1"}])", {}},
    };
    for (const Case& c : cases) {
        // Each form gets its own directory and store, so rows recognised in one cannot show up in
        // the other.
        in_both_forms(*json::parse(c.listing), [&](const listing::ListingView& view, std::string_view form) {
            TempDir dir;
            auto anchor = anchor::Anchor::open(dir.path() / "anchor.db");
            ASSERT_TRUE(anchor);
            ASSERT_TRUE(anchor->meta_set(anchor::UNCONFIRMED_POST, note.to_text()));
            ASSERT_TRUE(commands::recognise_unconfirmed_post(*anchor, view, "s", "u", "c"));
            // The note is dropped even when no file agreed: the listing has answered the question,
            // and a kept note would be asked about again.
            EXPECT_FALSE(*anchor->meta_get(anchor::UNCONFIRMED_POST)) << c.listing << " (" << form << ")";
            auto rows = anchor->rows();
            ASSERT_TRUE(rows);
            std::vector<std::string> agreed;
            for (const anchor::Row& row : rows->rows) {
                agreed.emplace_back(row.path());
                // A recognised row takes the id of the listing it was found in. A listing without
                // an id leaves the row without one too.
                EXPECT_EQ(row.entry().current_id, json::text_member(view.head(), "id")) << row.path() << " (" << form
                                                                                        << ")";
            }
            EXPECT_EQ(agreed, c.agreed) << c.listing << " (" << form << ")";
        });
    }
}

// ---- the record's forms ----

TEST(CurrentAttemptTest, WrittenFormKeepsMemberOrderAndLeavesOutAbsentParent) {
    anchor::Entry e;
    e.path = "a";
    e.kind = "dir";
    CurrentAttempt whole{"s", "u", "c", "t", {e}, std::nullopt};
    // Absent digests and revisions are written as null, while the receipt, the directory identity
    // and the partial parent are left out. The exact text matters, since recovery and other tests
    // compare records as text.
    EXPECT_EQ(whole.to_text(),
              R"({"server":"s","user":"u","channel":"c","token":"t","entries":[{"path":"a","kind":"dir","mtime_ns":0,)"
              R"("size":0,"weave_digest":null,"current_id":null}]})");
    CurrentAttempt partial = whole;
    partial.partial_parent = "p";
    // The optional parent is written last, after the entries, so the text before it is the same
    // with or without it.
    EXPECT_TRUE(partial.to_text().ends_with(R"(],"partial_parent":"p"})"));
    // Reading back what was written must give an equal record, with the parent and without it.
    EXPECT_EQ(*CurrentAttempt::parse(partial.to_text()), partial);
    EXPECT_EQ(*CurrentAttempt::parse(whole.to_text()), whole);
}

TEST(CurrentAttemptTest, ReadingRules) {
    // The shortest entry used here: digest and revision are left out, which reading accepts,
    // though writing puts them down as null.
    const std::string entry = R"({"path":"a","kind":"dir","mtime_ns":1,"size":0})";
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;
        std::optional<std::string> parent = std::nullopt;
    };
    // Objects may have their members in any order and unknown ones are ignored, but a repeated
    // member is refused. The array form takes five values or six with the parent, so four and
    // seven are both an invalid length. A null parent counts as absent, while a number is an
    // error.
    const std::vector<Case> cases = {
        {R"({"entries":[],"token":"t","channel":"c","user":"u","server":"s"})", true, ""},
        {R"({"server":"s","user":"u","channel":"c","token":"t","entries":[)" + entry + R"(],"partial_parent":null})", true, ""},
        {R"({"server":"s","user":"u","channel":"c","token":"t","entries":[],"partial_parent":"p","note":1})", true, "", "p"},
        {R"(["s","u","c","t",[]])", true, ""},
        {R"(["s","u","c","t",[],"p"])", true, "", "p"},
        {R"(["s","u","c","t"])", false, "invalid length"},
        {R"(["s","u","c","t",[],"p",1])", false, "invalid length"},
        {R"({"user":"u","channel":"c","token":"t","entries":[]})", false, "missing field `server`"},
        {R"({"server":"s","channel":"c","token":"t","entries":[]})", false, "missing field `user`"},
        {R"({"server":"s","user":"u","token":"t","entries":[]})", false, "missing field `channel`"},
        {R"({"server":"s","user":"u","channel":"c","entries":[]})", false, "missing field `token`"},
        {R"({"server":"s","user":"u","channel":"c","token":"t"})", false, "missing field `entries`"},
        {R"({"server":"s","server":"s","user":"u","channel":"c","token":"t","entries":[]})", false, ""},
        {R"({"server":1,"user":"u","channel":"c","token":"t","entries":[]})", false, "server"},
        {R"({"server":"s","user":"u","channel":"c","token":"t","entries":[{"path":"a"}]})", false, "entries"},
        {R"({"server":"s","user":"u","channel":"c","token":"t","entries":[],"partial_parent":5})", false, "partial_parent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = CurrentAttempt::parse(c.text);
        // An ASSERT, because the branch below reads either the value or the error depending on the
        // outcome; on a mismatch the error text is printed.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().debug());
        if (r) {
            EXPECT_EQ(r->server, "s");
            EXPECT_EQ(r->partial_parent, c.parent);
        } else {
            // Every refusal is a JsonError, whether the text breaks a rule of the format or only
            // of the record, so callers have one type to handle.
            EXPECT_TRUE(r.error().is<json::JsonError>());
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        }
    }
}

}  // namespace
}  // namespace vesk::testing
