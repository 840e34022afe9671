// Two-way rounds end to end: a real temporary folder, a real "anchor.db" and the loopback test
// service, driven through the round entry. What goes up and how (one presence query, batches of at
// most 6 MiB, one weave batch, one attempt), a round with nothing to do, and every failure the
// upload must survive without losing or double-publishing an edit: a server error mid-upload, a
// stale listing, a reply lost after the server committed, a resolve that is unavailable, a file that
// changes during the upload, and a commit record of another connection.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "anchor.h"
#include "commands.h"
#include "commands/flow.h"
#include "commands/publisher.h"
#include "commands/reconcile.h"
#include "drift.h"
#include "listing_store.h"
#include "transfer_fixture.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// These paths serve as filters for log() and as fault targets. A pattern without a star matches
// that exact path only: in the stale-listing test, ATTEMPTS counts two commits although a resolve
// was posted below the same path.
constexpr const char* SOUND = "/api/vesk/v1/sound";
constexpr const char* BATCH = "/api/vesk/v1/drifts/batch";
constexpr const char* WEAVES = "/api/vesk/v1/weaves/batch";
constexpr const char* ATTEMPTS = "/api/vesk/v1/current/attempts";
// The star stands for the attempt token, which differs from commit to commit.
constexpr const char* RESOLVE = "/api/vesk/v1/current/attempts/*/resolve";

// The same n and seed give the same bytes on each run, so digests and batch sizes can be repeated.
// Callers pass different seeds where bodies must differ, because equal bodies would share their
// drifts and shrink the upload. With n = 0 the result is empty.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// A test may run several rounds over one pair of folders: local_ holds the user's files, and
// state_ keeps "anchor.db" between the rounds. The base class supplies the service, its request
// log and the faults. Most checks compare three places: the log, the server's listing and the
// stored anchor.
class UploadRoundTest : public ServiceTest {
protected:
    // Tests that call run_flow directly parse this same map, so they work on the same folders and
    // channel as round().
    SyncOptions options() const {
        return SyncOptions{{"server", service_->base_url()}, {"user", service_->user()},
                           {"channel", "personal"},          {"local", local_.path().string()},
                           {"state-dir", state_.path().string()}, {"mobile-selected-folder", ""}};
    }

    // The cancel flag is new for each round and stays false, so no round here ends by
    // cancellation.
    Status round() {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        return commands::sync_selected_mobile_folder(options(), service().password(), cancel,
                                                     commands::round_reconcile());
    }

    // A round with its standard output.
    std::string round_output(Status& status) {
        ::testing::internal::CaptureStdout();
        // The status goes out through the parameter, so the captured text comes back for a failed
        // round too and can be printed beside the error.
        status = round();
        return ::testing::internal::GetCapturedStdout();
    }

    // ASSERT_TRUE needs a void function and leaves only this helper. After a failed round the
    // calling test is marked as failed but goes on with its next line.
    void round_ok() {
        auto done = round();
        ASSERT_TRUE(done) << done.error().debug();
    }

    // Path -> entry of the server's current listing.
    std::map<std::string, nlohmann::json> server_entries() const {
        // An empty map means either an empty listing or a control request that failed. Folders are
        // in the map as well as files. If a path were listed twice, the later entry would win.
        std::map<std::string, nlohmann::json> out;
        auto rev = service_->control_get("revision?channel=personal");
        if (!rev) return out;
        for (const auto& e : (*rev)["entries"]) out[e["path"].get<std::string>()] = e;
        return out;
    }

    // The "whole" of the weave the server lists for `path`.
    std::string server_whole(const std::string& path) const {
        // Takes two steps: the listing gives the weave digest of the path, and the weave gives
        // "whole", which equals drift::digest of the complete file body. The result is empty for a
        // path that is not listed, for an entry without a weave digest such as a folder, and when
        // a lookup fails.
        auto entries = server_entries();
        auto it = entries.find(path);
        if (it == entries.end() || !it->second["weave_digest"].is_string()) return "";
        auto w = service_->control_get("weave?id=" + it->second["weave_digest"].get<std::string>());
        return w ? (*w)["weave"]["whole"].get<std::string>() : "";
    }

    // Counts the listings committed to the channel so far, which is how a double publish would
    // show. It gives 0 when the control request fails.
    std::size_t revisions() const {
        auto state = service_->control_get("state");
        return state ? (*state)["states"]["personal"]["revisions"].size() : 0;
    }

    // Opens the database itself, as a later process would, so it sees what the round really
    // stored. An empty optional means that no commit is waiting to be settled; otherwise the text
    // is the record of the last attempt.
    std::optional<std::string> stored_attempt() const {
        auto store = anchor::Anchor::open(state_.path() / "anchor.db");
        EXPECT_TRUE(store);
        auto v = store->meta_get(anchor::CURRENT_ATTEMPT);
        EXPECT_TRUE(v);
        return *v;
    }

    // Counts the paths this device holds as agreed with the server, folders included. The rows are
    // filled only once a commit is known to have succeeded, so 0 after a failed first round means
    // that nothing was taken as synced.
    std::size_t rows() const {
        auto store = anchor::Anchor::open(state_.path() / "anchor.db");
        auto all = store->all();
        return all ? all->size() : 0;
    }

    // Both arguments are patterns, so "*" as the method counts requests of any method.
    std::size_t count(std::string_view glob, std::string_view method) const { return log(glob, method).size(); }

    TempDir local_;
    TempDir state_;
};

TEST_F(UploadRoundTest, NewLocalFileGoesUpWithOneOfEachRequest) {
    // The file sits in a subfolder so that the round must publish a folder entry too, although
    // only one file is counted as scanned.
    local_.write("notes/hello.txt", "hello, world\n");
    Status done;
    std::string out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug() << out;

    // One request of each kind for one small file: ask which drifts are lacking, send them, post
    // the weave, then commit.
    EXPECT_EQ(count(SOUND, "POST"), 1u);
    EXPECT_EQ(count(BATCH, "PUT"), 1u);
    EXPECT_EQ(count(WEAVES, "POST"), 1u);
    EXPECT_EQ(count(ATTEMPTS, "POST"), 1u);
    EXPECT_EQ(server_whole("notes/hello.txt"), drift::digest("hello, world\n"));
    auto entries = server_entries();
    ASSERT_TRUE(entries.contains("notes"));
    EXPECT_EQ(entries["notes"]["kind"], "dir");
    EXPECT_EQ(entries["notes/hello.txt"]["kind"], "file");
    // The summary is compared as one string, which also fixes the order of its lines. "hello,
    // world\n" is 13 bytes, and 13 / 1024 rounds to 0.01 KiB. The text after the last label is not
    // compared.
    EXPECT_NE(out.find("=== flow 完成（channel: personal）===\n扫描文件数      : 1\n跳过(未变)数    : 0\n"
                       "变更文件数      : 1\ndrift 总数      : 1\n需上传 drift 数 : 1\n"
                       "实际上传字节数  : 13 B (0.01 KiB)\n提交 current    : "),
              std::string::npos)
        << out;
    // A confirmed commit removes its record, otherwise the next round would start by resolving it.
    EXPECT_FALSE(stored_attempt());
    // One row for the folder "notes" and one for the file in it.
    EXPECT_EQ(rows(), 2u);
}

TEST_F(UploadRoundTest, NinetySevenSmallFilesMakeTwoFullBatches) {
    // Each file is a single drift, and a batch body spends 4 more bytes on each drift: 65532 + 4 =
    // 65536. 96 of them are 6291456 bytes, exactly 6 MiB, so a full batch may reach the limit but
    // the 97th file has to open a second one. The seeds differ so that no two files share a drift.
    for (int i = 0; i < 97; ++i) local_.write(fmt::format("f{:03}", i), random_bytes(65532, 100 + i));
    Status done;
    std::string out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug();
    auto batches = log(BATCH, "PUT");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["bodyBytes"], 6291456);
    EXPECT_EQ(batches[1]["bodyBytes"], 65536);
    // The summary counts file bytes without the 4 extra per drift: 97 * 65532 = 6356604, which is
    // 6207.62 KiB, while the two bodies together hold 6356992 bytes.
    EXPECT_NE(out.find("实际上传字节数  : 6356604 B (6207.62 KiB)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("需上传 drift 数 : 97\n"), std::string::npos);
}

TEST_F(UploadRoundTest, SharedChunkIsSentOnceAndNoChangeRoundPostsNothing) {
    // 100000 bytes are cut into two drifts. Both files consist of the same two, so the totals stay
    // at 2 instead of 4 and the batch carries one copy: 100000 + 2 * 4 bytes.
    std::string body = random_bytes(100000, 7);
    local_.write("a.bin", body);
    local_.write("b.bin", body);
    Status done;
    std::string out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_NE(out.find("drift 总数      : 2\n需上传 drift 数 : 2\n"), std::string::npos) << out;
    auto sent = log(BATCH, "PUT");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["bodyBytes"], 100000 + 8);

    // Emptying the log makes the zero counts below speak of the second round alone.
    ASSERT_TRUE(service().clear_log());
    out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(count(SOUND, "*"), 0u);
    EXPECT_EQ(count("/api/vesk/v1/drifts*", "*"), 0u);
    EXPECT_EQ(count("/api/vesk/v1/weaves*", "*"), 0u);
    // Only POST is counted here, since a round with nothing to upload may still read the current
    // listing.
    EXPECT_EQ(count("/api/vesk/v1/current*", "POST"), 0u);
    EXPECT_NE(out.find("需要上行 flow   : false"), std::string::npos) << out;
    EXPECT_EQ(out.find("=== flow"), std::string::npos);
}

TEST_F(UploadRoundTest, PresenceAnswerNamingUnaskedDigestsIsIgnored) {
    const std::string body = "already on the server";
    // The service gets a chunk before the round, so that the commit can succeed although the
    // client sends no batch.
    ASSERT_TRUE(service().control("chunks", {{"chunks", {"YWxyZWFkeSBvbiB0aGUgc2VydmVy"}}}));
    local_.write("a", body);
    // Every presence answer claims a lacking chunk that no file holds (twice), and nothing that was asked.
    fault({{"path", SOUND}, {"method", "POST"}, {"action", "status"}, {"status", 200}, {"times", -1},
           {"body", {{"missing", {std::string(64, 'a'), std::string(64, 'a')}}}}});
    Status done;
    std::string out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug() << out;
    // Only digests that were asked about can be wanted. Taking the answer at its word would send
    // the client after a body that no local file has.
    EXPECT_EQ(count(BATCH, "*"), 0u);
    EXPECT_NE(out.find("需上传 drift 数 : 0\n"), std::string::npos) << out;
    EXPECT_EQ(server_whole("a"), drift::digest(body));
}

// The first round makes both files agreed, so the missing "gone" is seen as a deletion in the
// second one and not as a file that was never there.
TEST_F(UploadRoundTest, OnlyDeletionsUploadNothing) {
    local_.write("keep", "k");
    local_.write("gone", "g");
    round_ok();
    fs::remove(local_ / "gone");
    ASSERT_TRUE(service().clear_log());
    Status done;
    std::string out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug();
    // A deletion is no changed file: it adds no drift, so the presence query and the batch are
    // both left out. The round still commits, because the new listing has to drop "gone".
    EXPECT_NE(out.find("变更文件数      : 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("实际上传字节数  : 0 B (0.00 KiB)\n"), std::string::npos) << out;
    EXPECT_EQ(count(SOUND, "*"), 0u);
    EXPECT_EQ(count(BATCH, "*"), 0u);
    auto entries = server_entries();
    EXPECT_TRUE(entries.contains("keep"));
    EXPECT_FALSE(entries.contains("gone"));
}

TEST_F(UploadRoundTest, OtherDeviceChangeAndLocalChangeInOneRound) {
    local_.write("mine.txt", "v1");
    // This round sets the agreed version, against which both later changes are measured.
    round_ok();
    // Writing through the control interface plays the other device: the server's listing moves on
    // without this device knowing.
    ASSERT_TRUE(service().control(
        "files", {{"channel", "personal"}, {"files", {{{"path", "theirs.txt"}, {"text", "from the tablet"}}}}}));
    local_.write("mine.txt", "v2, edited here");
    round_ok();
    EXPECT_EQ(TempDir::read(local_ / "theirs.txt"), "from the tablet");
    EXPECT_EQ(server_whole("mine.txt"), drift::digest("v2, edited here"));
    // The upload must build on the listing that already has the other device's file. Posting only
    // what this device knew before would delete "theirs.txt" on the server.
    EXPECT_EQ(server_whole("theirs.txt"), drift::digest("from the tablet"));

    // Both sides now agree: the next round changes nothing anywhere.
    ASSERT_TRUE(service().clear_log());
    // Taken before the round, so that the check after it shows no new revision, whatever the count
    // was.
    std::size_t before = revisions();
    round_ok();
    EXPECT_EQ(revisions(), before);
    EXPECT_EQ(count("/api/vesk/v1/current*", "POST"), 0u);
}

TEST_F(UploadRoundTest, ServerErrorMidUploadCommitsNothingAndTheRerunSendsOnlyWhatIsMissing) {
    for (int i = 0; i < 97; ++i) local_.write(fmt::format("f{:03}", i), random_bytes(65532, 200 + i));
    // The skip lets the first batch of 96 drifts through, and the second one gets the 500. The
    // fault fires once and still ends the round, so the client does not repeat a batch after this
    // answer.
    fault({{"path", BATCH}, {"method", "PUT"}, {"action", "status"}, {"status", 500}, {"skip", 1}, {"times", 1}});
    auto failed = round();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("批量上传 drift 失败：Vesk 服务端返回 HTTP 500"))
        << failed.error().message();
    // The commit comes after all batches, so a failed batch leaves no listing, no rows and no
    // record to settle.
    EXPECT_EQ(count(ATTEMPTS, "POST"), 0u);
    EXPECT_TRUE(server_entries().empty());
    EXPECT_EQ(rows(), 0u);
    EXPECT_FALSE(stored_attempt());

    ASSERT_TRUE(service().clear_log());
    round_ok();
    // The 96 drifts of the first batch stayed on the server, and the presence query of the rerun
    // names only the last one: 65532 + 4 bytes.
    auto resent = log(BATCH, "PUT");
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0]["bodyBytes"], 65536);
    EXPECT_EQ(server_entries().size(), 97u);
}

TEST_F(UploadRoundTest, StaleListingIsResolvedAndCommittedWithANewToken) {
    local_.write("a", "one");
    // The fault answers in place of the service, so the first commit is refused without taking
    // effect.
    fault({{"path", ATTEMPTS}, {"method", "POST"}, {"action", "status"}, {"status", 409},
           {"body", {{"error", "stale_current"}}}, {"times", 1}});
    round_ok();
    auto posts = log(ATTEMPTS, "POST");
    ASSERT_EQ(posts.size(), 2u);
    // Reads the token from the body of a logged commit, where it is the member "attempt".
    auto token = [](const nlohmann::json& rec) {
        return nlohmann::json::parse(rec["body"].get<std::string>())["attempt"].get<std::string>();
    };
    // The refused attempt is asked about under its own token; the commit goes out under a new one.
    auto resolves = log(RESOLVE, "POST");
    ASSERT_EQ(resolves.size(), 1u);
    std::string refused = resolves[0]["path"].get<std::string>();
    // The logged path is ATTEMPTS, a slash, the 64 digits of the token and "/resolve". Skipping
    // the length of ATTEMPTS plus one and taking 64 characters leaves the token alone.
    refused = refused.substr(std::string(ATTEMPTS).size() + 1, 64);
    EXPECT_TRUE(transfer::is_lower_hex64(refused)) << refused;
    EXPECT_NE(refused, token(posts[1]));
    // The sequence numbers order requests across different paths: refused commit, then its
    // resolve, then the new commit. Committing again before the resolve could publish the edit
    // twice if the first attempt had gone through after all.
    EXPECT_LT(posts[0]["seq"], resolves[0]["seq"]);
    EXPECT_LT(resolves[0]["seq"], posts[1]["seq"]);
    EXPECT_EQ(server_whole("a"), drift::digest("one"));
    EXPECT_FALSE(stored_attempt());
}

TEST_F(UploadRoundTest, StaleListingRepeatsAtMostTwiceAndKeepsTheRecord) {
    local_.write("a", "one");
    // Three refusals use up the first commit and its two repeats, so the round itself fails with
    // the stale error.
    fault({{"path", ATTEMPTS}, {"method", "POST"}, {"action", "status"}, {"status", 409},
           {"body", {{"error", "stale_current"}}}, {"times", 3}});
    auto failed = round();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(transfer::TransferError::is_stale_current(failed.error()));
    EXPECT_EQ(count(ATTEMPTS, "POST"), 3u);
    // The last refused attempt has not been resolved, so its record must outlive the round. No row
    // is written for an upload that is not confirmed.
    EXPECT_TRUE(stored_attempt());
    EXPECT_EQ(rows(), 0u);

    // The next round settles the record first, then commits once.
    ASSERT_TRUE(service().clear_log());
    // The fault was spent on the three refusals, so this round reaches the real service: one
    // resolve for the old record, one commit for the file.
    round_ok();
    EXPECT_EQ(count(RESOLVE, "POST"), 1u);
    EXPECT_EQ(count(ATTEMPTS, "POST"), 1u);
    EXPECT_EQ(server_whole("a"), drift::digest("one"));
}

TEST_F(UploadRoundTest, ReplyLostAfterTheServerCommittedIsAppliedWithoutPostingAgain) {
    local_.write("a", "committed once");
    // The client sends a commit once more at once when its connection broke; both replies are lost.
    fault({{"path", ATTEMPTS}, {"method", "POST"}, {"action", "drop"}, {"after", true}, {"times", 2}});
    // The connection is dropped after the service has handled the request. The client cannot tell
    // this from a commit that never arrived, so it has to report failure.
    auto failed = round();
    ASSERT_FALSE(failed);
    // The commit was sent twice, yet there is one revision: the repeat did not publish again.
    EXPECT_EQ(revisions(), 1u);
    // The record is the only local trace of the commit whose outcome is unknown. The rows stay
    // empty until a resolve confirms it.
    EXPECT_TRUE(stored_attempt());
    EXPECT_EQ(rows(), 0u);

    ASSERT_TRUE(service().clear_log());
    round_ok();
    // The resolve reports the commit as done, and the round brings the anchor up to date from
    // that. It needs no new commit and no presence query, and "a" gets its row although nothing
    // was uploaded this time.
    EXPECT_EQ(count(RESOLVE, "POST"), 1u);
    EXPECT_EQ(count(ATTEMPTS, "POST"), 0u);
    EXPECT_EQ(count(SOUND, "*"), 0u);
    EXPECT_EQ(revisions(), 1u);
    EXPECT_FALSE(stored_attempt());
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(server_whole("a"), drift::digest("committed once"));
}

TEST_F(UploadRoundTest, UnavailableResolveKeepsTheRecordAsWouldBlock) {
    local_.write("a", "x");
    // Same start as in the lost-reply test: the server has committed, and this device does not
    // know it.
    fault({{"path", ATTEMPTS}, {"method", "POST"}, {"action", "drop"}, {"after", true}, {"times", 2}});
    ASSERT_FALSE(round());
    // Kept to show below that the failed resolve leaves the record exactly as it was.
    auto record = stored_attempt();
    ASSERT_TRUE(record);

    fault({{"path", RESOLVE}, {"method", "POST"}, {"action", "status"}, {"status", 503}, {"times", 1}});
    ASSERT_TRUE(service().clear_log());
    auto failed = round();
    ASSERT_FALSE(failed);
    // The outcome is still open, so the error has a kind of its own: waiting for an answer, not a
    // refused upload.
    EXPECT_EQ(failed.error().kind(), ErrorKind::WouldBlock);
    EXPECT_TRUE(failed.error().message().starts_with("等待确认上次同步结果，已保留本地操作：")) << failed.error().message();
    EXPECT_EQ(stored_attempt(), record);
    EXPECT_EQ(count(ATTEMPTS, "POST"), 0u);
    // The round stops before it reads the current listing. Reconciling against it with the old
    // commit unsettled could take this device's own upload for a foreign change.
    EXPECT_EQ(count("/api/vesk/v1/current", "GET"), 0u);

    // Once the server answers again, the commit is applied.
    round_ok();
    // The 503 was given once only, so this round gets its answer. The single revision shows that
    // the edit was published once over all three rounds.
    EXPECT_FALSE(stored_attempt());
    EXPECT_EQ(revisions(), 1u);
}

TEST_F(UploadRoundTest, RecordOfAnotherConnectionStopsTheRoundUntouchedAndSendsNothing) {
    local_.write("a", "x");
    // Server and channel are those of options(); only the user differs. One differing part is
    // enough to make the record foreign.
    std::string text = commands::CurrentAttempt{service().base_url(), "someone-else", "personal",
                                                std::string(64, 'f'), {}, {}}
                           .to_text();
    {
        // No round has run yet, so the test prepares the state folder itself. The inner block
        // closes the store before the round opens it.
        ASSERT_TRUE(commands::create_private_dirs(state_.path()));
        auto store = anchor::Anchor::open(state_.path() / "anchor.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->meta_set(anchor::CURRENT_ATTEMPT, text));
    }
    ASSERT_TRUE(service().clear_log());
    auto failed = round();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), commands::ATTEMPT_OF_OTHER_CONNECTION);
    // The record stays as it was, since only the connection that made it can ask about its
    // outcome. Dropping it could lose or repeat that user's commit.
    EXPECT_EQ(stored_attempt(), text);
    // Not a single request goes out, not even a resolve, which would ask about the attempt as the
    // wrong user.
    EXPECT_TRUE(log("/api/*").empty());
    EXPECT_TRUE(server_entries().empty());
}

TEST_F(UploadRoundTest, FileChangedDuringTheUploadIsRecheckedAndTheNewBodyWins) {
    // Both bodies have the same length, so the size alone cannot give the change away.
    const std::string old_body = random_bytes(3 * 1048576, 9);
    const std::string new_body = random_bytes(3 * 1048576, 10);
    local_.write("big.bin", old_body);
    // The presence query of the first attempt is held long enough for the file to change under it.
    fault({{"path", SOUND}, {"method", "POST"}, {"action", "delay"}, {"seconds", 3}, {"times", 1}});

    Status done;
    // The round runs in its own thread because the file has to change while the presence query is
    // held. The main thread reads done only after the join.
    std::thread sync([&] { done = round(); });
    bool seen = false;
    // Polls for at most about 5 seconds (500 times 10 ms) until the query is in the log. By then
    // the old body has been scanned, and the 3 second delay leaves time to replace it before the
    // commit.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = !log(SOUND, "POST").empty();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (seen) local_.write("big.bin", new_body);
    // The join comes before the first ASSERT, because an ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    sync.join();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(done) << done.error().debug();
    // The first pass asks about the old body, finds the file changed at the check before the
    // commit and stops. The second pass asks about the new body and makes the only commit, so the
    // old version is never listed.
    EXPECT_EQ(count(SOUND, "POST"), 2u);
    EXPECT_EQ(count(ATTEMPTS, "POST"), 1u);
    EXPECT_EQ(server_whole("big.bin"), drift::digest(new_body));
}

TEST_F(UploadRoundTest, PassRefusesToStartWhileACommitIsUnsettled) {
    local_.write("a", "x");
    ASSERT_TRUE(commands::create_private_dirs(state_.path()));
    {
        auto store = anchor::Anchor::open(state_.path() / "anchor.db");
        ASSERT_TRUE(store);
        // The mere presence of a record is enough: "{}" names neither a connection nor a token,
        // and the pass still answers that an attempt is pending.
        ASSERT_TRUE(store->meta_set(anchor::CURRENT_ATTEMPT, "{}"));
    }
    // The test calls run_flow directly, so the settling that a round does first does not happen,
    // and the pass has to guard itself.
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(root);
    // The listing is fetched before the log is cleared, so this request does not count in the
    // check that the pass sent nothing.
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    ASSERT_TRUE(service().clear_log());
    commands::UploadScans scans;
    auto failed = commands::run_flow(vesk::RoundContext{vesk::RoundSettings::parse(options()), service().password(), nullptr}, *root, *listing, false, {}, {}, scans);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), commands::ATTEMPT_PENDING);
    EXPECT_TRUE(log("/api/*").empty());
}

TEST_F(UploadRoundTest, FileWrittenTheWholeTimeIsLeftForTheNextRoundAndTheRestIsPublished) {
    // A log written all the time changes under every attempt of the round. Once the round's repeats
    // are spent it stays at its last synced version (or unsent when it was never synced), or at the
    // server's version when another device changed it meanwhile, the rest goes up, and the round
    // names it.
    struct Case {
        // The flags choose the version that must be on the server after the round: none for a new
        // file, the synced one, or the other device's.
        const char* name;
        bool synced_before;
        bool changed_on_server;
    };
    for (const Case& c : {Case{"new", false, false}, Case{"synced before", true, false},
                          Case{"changed on the server too", true, true}}) {
        SCOPED_TRACE(c.name);
        const bool synced_before = c.synced_before;
        // The cases share one fixture, so each starts from an empty service and empty folders. The
        // reset drops the channel too, which is why it is declared again.
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
        fs::remove_all(local_.path());
        fs::remove_all(state_.path());
        fs::create_directories(local_.path());
        if (synced_before) {
            local_.write("app.log", "first line\n");
            round_ok();
        }
        if (c.changed_on_server) {
            ASSERT_TRUE(service().control(
                "files", {{"channel", "personal"}, {"files", {{{"path", "app.log"}, {"text", "the other device's log\n"}}}}}));
        }
        // A quiet second file shows that one restless file does not hold back the rest.
        local_.write("notes.txt", "published meanwhile");
        // The presence query waits a little, so the log surely changes between its scan and the
        // check before the commit, however the writer thread is scheduled.
        fault({{"method", "POST"}, {"path", SOUND}, {"action", "delay"}, {"seconds", 0.2}, {"times", -1}});
        std::atomic<bool> stop{false};
        // Appends a line about every 300 microseconds, so several fall into the 0.2 second delay
        // of each attempt. Mode "a" creates the file when it is missing, which is how the "new"
        // case gets its log, and closing it each time puts the line on disk at once.
        std::thread writer([&] {
            for (int line = 0; !stop.load(); ++line) {
                std::FILE* f = std::fopen((local_.path() / "app.log").c_str(), "a");
                if (f) {
                    std::fprintf(f, "line %d\n", line);
                    std::fclose(f);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        Status status;
        std::string out = round_output(status);
        // The writer is stopped and joined before any ASSERT can leave the loop, and the log
        // stands still while it is compared below.
        stop.store(true);
        writer.join();
        ASSERT_TRUE(service().clear_faults());
        ASSERT_TRUE(status) << status.error().debug() << "\n" << out;
        // The round succeeds as a whole and only names the file it left out.
        EXPECT_NE(out.find("文件在同步期间持续变化，本轮保留上次同步的版本，下一轮再同步：app.log\n"), std::string::npos)
            << out;
        EXPECT_EQ(server_whole("notes.txt"), drift::digest("published meanwhile"));
        const std::string written = TempDir::read(local_.path() / "app.log");
        // The log still begins with its own first lines, so the round neither replaced nor cut the
        // local file, not even where the server had a newer version.
        EXPECT_TRUE(written.starts_with(synced_before ? "first line\nline 0\n" : "line 0\n")) << written;
        if (c.changed_on_server)
            EXPECT_EQ(server_whole("app.log"), drift::digest("the other device's log\n"));
        else if (synced_before)
            EXPECT_EQ(server_whole("app.log"), drift::digest("first line\n"));
        else
            EXPECT_FALSE(server_entries().contains("app.log"));

        // Quiet again: the next round sends it, or keeps both versions when both sides changed it.
        round_ok();
        // Both sides moved away from the agreed version. The server's version takes the name
        // "app.log", and the local one goes to a copy with "(eddy " in its name.
        if (c.changed_on_server) {
            EXPECT_EQ(TempDir::read(local_.path() / "app.log"), "the other device's log\n");
            EXPECT_EQ(server_whole("app.log"), drift::digest("the other device's log\n"));
            std::vector<std::string> copies;
            for (const auto& e : fs::directory_iterator(local_.path()))
                if (e.path().filename().string().find("(eddy ") != std::string::npos) copies.push_back(e.path());
            // Exactly one copy with the full log: no written line is lost, and the held-back round
            // before it left no copy of its own.
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(TempDir::read(copies[0]), written);
        } else {
            EXPECT_EQ(server_whole("app.log"), drift::digest(TempDir::read(local_.path() / "app.log")));
        }
    }
}

TEST_F(UploadRoundTest, OwnPostWhoseReplyWasLostIsNoConflictForTheFileEditedSince) {
    // A server without commit attempts takes the listing, but its reply is lost. The file is edited
    // again before the next round (a log that goes on growing): the version the server now lists
    // is this device's own upload, so the edit is an edit of it, never a conflict with it.
    ASSERT_TRUE(service().set_capabilities({{"snapshotAttempts", nullptr}}));
    local_.write("app.log", "one\n");
    round_ok();
    local_.write("app.log", "one\ntwo\n");
    // The service handles the post first and then answers 502, and does so for each repeat, so the
    // round fails although its listing is in place.
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/current"}, {"action", "status"}, {"status", 502},
           {"after", true}, {"times", -1}});
    ASSERT_FALSE(round());
    ASSERT_TRUE(service().clear_faults());
    // Confirms the starting point: the server has the two lines, while this device's last
    // confirmed version has one.
    EXPECT_EQ(server_whole("app.log"), drift::digest("one\ntwo\n"));

    // Now three versions exist: "one" as agreed, two lines on the server and three here. Compared
    // with the agreed version alone both sides have changed, which would give a conflict copy as
    // in the test before. Recognising the server's version as its own upload leaves a plain local
    // edit.
    local_.write("app.log", "one\ntwo\nthree\n");
    round_ok();
    EXPECT_EQ(TempDir::read(local_.path() / "app.log"), "one\ntwo\nthree\n");
    EXPECT_EQ(server_whole("app.log"), drift::digest("one\ntwo\nthree\n"));
    for (const auto& e : fs::directory_iterator(local_.path()))
        EXPECT_EQ(e.path().filename().string().find("(eddy "), std::string::npos) << e.path();
}

// The first round makes file, row and listing agree, so a pass would normally skip "a".
TEST_F(UploadRoundTest, FileKeptAsALocalEditIsScannedEvenWhenItsRowIsUnchanged) {
    local_.write("a", "agreed");
    round_ok();
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(root);
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    commands::UploadScans scans;
    ::testing::internal::CaptureStdout();
    // The set {"a"} names the paths kept as local edits. It forces a scan, so the file counts as
    // changed and not as skipped.
    auto done = commands::run_flow(vesk::RoundContext{vesk::RoundSettings::parse(options()), service().password(), nullptr}, *root, *listing, false, {"a"}, {}, scans);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_NE(out.find("跳过(未变)数    : 0\n变更文件数      : 1\n"), std::string::npos) << out;
    // The scan finds the body that is already on the server, so the forced file costs no upload.
    EXPECT_NE(out.find("实际上传字节数  : 0 B (0.00 KiB)\n"), std::string::npos) << out;
}

TEST_F(UploadRoundTest, BodyReadAgainAfterItsChangeTimeSettledLeavesItsReceipt) {
    // Written just now: the scan's reading cannot vouch for the body, so the check before the
    // commit reads it again; the weaves batch is held long enough for that second reading to start
    // after the change time settled, and its receipt spares the next round a reading.
    const std::string body = random_bytes(200000, 11);
    local_.write("fresh.bin", body);
    // The weaves batch lies between the scan and the check before the commit, so the delay moves
    // the second reading to more than a second after the file was written.
    fault({{"method", "POST"}, {"path", WEAVES}, {"action", "delay"}, {"seconds", 1.2}, {"times", 1}});
    round_ok();
    auto store = anchor::Anchor::open(state_.path() / "anchor.db");
    ASSERT_TRUE(store);
    auto row = store->get("fresh.bin");
    ASSERT_TRUE(row && *row);
    // The receipt ties the row to the state of the file at that reading, so a later round can rely
    // on it without reading the body.
    EXPECT_TRUE((*row)->verified_file);

    Status done;
    std::string out = round_output(done);
    ASSERT_TRUE(done) << done.error().debug();
    // The whole file of 200000 bytes is covered by its receipt: one cached file, and no byte read
    // again.
    EXPECT_NE(out.find("ORV_LOCAL_VERIFY checked_files=0 checked_bytes=0 cached_files=1 cached_bytes=200000\n"),
              std::string::npos)
        << out;
}

// ---- the development driver ----

fs::path driver_path() {
    // The link leads to the running test binary, so vesk-sync is looked for in the same folder,
    // whatever the working directory is.
    return fs::read_symlink("/proc/self/exe").parent_path() / "vesk-sync";
}

// A status of -1 means that the driver did not end by a normal exit, for example because a signal
// stopped it.
struct DriverRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs vesk-sync with `args`; the password goes through the environment when `env_password` is
// set, else through standard input.
DriverRun run_driver(const std::vector<std::string>& args, const std::optional<std::string>& env_password,
                     const std::string& stdin_text) {
    // The driver's three streams go through files in this folder, which are read back before it
    // goes out of scope.
    TempDir io;
    auto in = io.write("in", stdin_text);
    std::string cmd;
    // The assignment holds for this one command. Otherwise the variable is removed, so that a
    // value in the tester's own environment cannot stand in for standard input.
    if (env_password) cmd += "VESK_APP_PASSWORD='" + *env_password + "' ";
    else cmd += "env -u VESK_APP_PASSWORD ";
    // The path and each argument stand in single quotes, so spaces are kept, but no value may
    // contain a single quote itself.
    cmd += "'" + driver_path().string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " < '" + in.string() + "' > '" + (io / "out").string() + "' 2> '" + (io / "err").string() + "'";
    DriverRun r;
    int raw = std::system(cmd.c_str());
    // std::system returns a wait status, and the exit code can be taken from it only after a
    // normal exit.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = TempDir::read(io / "out");
    r.err = TempDir::read(io / "err");
    return r;
}

TEST_F(UploadRoundTest, DriverRunsOneRoundWithThePasswordFromTheEnvironmentOrStandardInput) {
    ASSERT_TRUE(fs::exists(driver_path())) << driver_path();
    // The last option stands without a value. The same arguments serve three runs, which therefore
    // share one state folder.
    std::vector<std::string> args = {"--server", service().base_url(), "--user", service().user(), "--channel",
                                     "personal", "--local", local_.path().string(), "--state-dir",
                                     state_.path().string(), "--mobile-selected-folder"};
    local_.write("a.txt", "from the driver");
    auto by_env = run_driver(args, service().password(), "");
    EXPECT_EQ(by_env.status, 0) << by_env.err;
    EXPECT_NE(by_env.out.find("=== flow 完成（channel: personal）==="), std::string::npos) << by_env.out;
    EXPECT_EQ(server_whole("a.txt"), drift::digest("from the driver"));

    local_.write("b.txt", "second");
    // The line break ends the password and is not part of it. The second file proves that this run
    // really did a round of its own.
    auto by_stdin = run_driver(args, std::nullopt, service().password() + "\n");
    EXPECT_EQ(by_stdin.status, 0) << by_stdin.err;
    EXPECT_EQ(server_whole("b.txt"), drift::digest("second"));

    auto wrong = run_driver(args, "not-the-password", "");
    // Exit code 1 is a round that failed, here with the server's 401. Code 2, below, is a command
    // line that was not accepted.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("Vesk 服务端返回 HTTP 401"), std::string::npos) << wrong.err;

    auto refused = run_driver({"--password", service().password()}, std::nullopt, "");
    EXPECT_EQ(refused.status, 2);
    auto missing = run_driver({"--user", "x", "--channel", "personal", "--local", local_.path().string()},
                              service().password(), "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--server is required"), std::string::npos) << missing.err;
}

// The pass over a compact listing posts what it posts over the listing value, a held-back file's
// entry passed on as the server wrote it.
TEST_F(UploadRoundTest, PassOverACompactListingPostsWhatItPostsOverTheValue) {
    local_.write("a", "one");
    local_.write("b", "two");
    local_.write("d/c", "three");
    round_ok();
    local_.write("a", "changed here");
    local_.write("b", "changed too");
    // Now "a" has changed on both sides, while "b" has changed only here and "d/c" not at all.
    auto seeded = service().control("files", {{"channel", "personal"}, {"files", {{{"path", "a"}, {"text", "changed there"}}}}});
    ASSERT_TRUE(seeded) << seeded.error().debug();
    auto fetched = client().get_current("personal");
    ASSERT_TRUE(fetched) << fetched.error().debug();
    json::Value listing = *fetched;
    // Adds a nested member that the client has no use for. It can reach the posted text only if
    // the entry is passed on and not rebuilt from known fields.
    for (auto& e : listing["entries"])
        if (e["path"] == "a") e["extra"] = {{"x", {1, 2.5}}};
    const listing::ServerListing compact = listing::ServerListing::from_value(json::Value(listing));
    TempDir copy;
    const fs::path saved = copy.path() / "state";
    // A pass changes the state folder, so both passes start from this saved copy. Otherwise the
    // second would find the record that the first left behind.
    fs::copy(state_.path(), saved, fs::copy_options::recursive);

    auto pass = [&](const listing::ListingView& view) {
        fs::remove_all(state_.path());
        fs::copy(saved, state_.path(), fs::copy_options::recursive);
        auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
        EXPECT_TRUE(root);
        EXPECT_TRUE(service().clear_log());
        commands::UploadScans scans;
        // Noted twice, "a" counts as a file whose repeats are spent, so the pass holds it back at
        // once, without a writer thread.
        scans.note_restless("a");
        scans.note_restless("a");
        ::testing::internal::CaptureStdout();
        auto done = commands::run_flow(vesk::RoundContext{vesk::RoundSettings::parse(options()), service().password(), nullptr},
                                       *root, view, false, {}, {}, scans);
        ::testing::internal::GetCapturedStdout();
        const std::string posted = posted_attempts();
        // The outcome and the posted text are returned together, so one comparison covers both.
        return std::pair{done ? std::string("posted") : done.error().message(), posted};
    };
    // The server moved on since this device's last commit: each attempt is refused as stale, after
    // posting its listing.
    const auto by_value = pass(listing);
    // The held-back "a" goes out as the listing's own entry, with the added member and its numbers
    // intact. "b" is quiet and goes out in the same post.
    EXPECT_NE(by_value.second.find(R"({"extra":{"x":[1,2.5]},"kind":"file",)"), std::string::npos) << by_value.second;
    EXPECT_NE(by_value.second.find(R"("path":"b")"), std::string::npos) << by_value.second;
    EXPECT_EQ(pass(compact), by_value);
}

// A file held back keeps the first entry the listing has for its path, as its text, whether the
// listing is held as a value or compactly (searched by path where it is in path order).
TEST(HeldVersion, FirstListedEntryIsKeptAsItsTextOverAValueAndACompactListing) {
    // The digests only need to differ from each other, and no content belongs to them.
    const std::string d1(64, '1'), d2(64, '2'), d3(64, '3');
    // The path is put into the JSON text as it is, so the caller has to escape it: e\"q in the
    // text is the name e"q.
    auto file = [](std::string_view path, std::string_view digest) {
        return fmt::format(R"({{"kind":"file","mtime_ns":1,"path":"{}","size":3,"weave_digest":"{}"}})", path, digest);
    };
    const std::string nested = fmt::format(R"({{"extra":{{"x":[1,2.5]}},"kind":"file","path":"n","weave_digest":"{}"}})", d1);
    const std::string ordered = fmt::format(
        R"({{"id":null,"entries":[{},{{"kind":"dir","mtime_ns":1,"path":"b","size":0,"weave_digest":null}},{},{}]}})",
        file("a", d1), file("c", d3), file(R"(e\"q)", d2));
    // The first three entries have no usable path: a bare number, a numeric path and no path at
    // all. Then "c" comes twice, with d3 before d2, and "a" comes last, so the list is not in path
    // order.
    const std::string hostile = fmt::format(R"({{"entries":[5,{{"kind":"file","path":7}},{{"kind":"file"}},{},{},{},{}]}})",
                                            file("c", d3), nested, file("c", d2), file("a", d1));
    // Time and size match what file() writes, so for two files the digest alone decides whether
    // the row agrees with the listing.
    auto row = [](std::string_view kind, std::optional<std::string> digest) {
        anchor::Entry e;
        e.kind = kind;
        e.mtime_ns = 1;
        e.size = 3;
        e.weave_digest = std::move(digest);
        return e;
    };
    // "b" is a file here but a folder in the ordered listing, and "gone" is not listed at all. The
    // row of "c" has d2, which equals the second "c" of the hostile listing: taking that entry
    // would wrongly give "listed=-".
    const commands::AnchorByPath rows{{"a", row("file", d1)}, {"b", row("file", d1)}, {"c", row("file", d2)},
                                      {"gone", row("file", d1)}};
    struct Case {
        const char* what;
        // A reference, so the listing texts above must outlive the cases.
        const std::string& listing;
        bool in_path_order;
        std::string path;
        std::string held;  // "refused", or the row's path and the entry's text kept
    } cases[] = {
        {"row vouches for the listed file", ordered, true, "a", "row=a listed=-"},
        {"listed version differs", ordered, true, "c", "row=c listed=" + file("c", d3)},
        {"folder listed", ordered, true, "b", "refused"},
        {"neither side", ordered, true, "zz", "row=- listed=-"},
        {"removed on the server", ordered, true, "gone", "refused"},
        {"escaped name", ordered, true, "e\"q", "row=- listed=" + file(R"(e\"q)", d2)},
        {"first of two entries", hostile, false, "c", "row=c listed=" + file("c", d3)},
        {"nested member", hostile, false, "n", "row=- listed=" + nested},
        {"after hostile entries", hostile, false, "a", "row=a listed=-"},
        {"path of another type", hostile, false, "7", "row=- listed=-"},
    };
    // "listed=-" means that no entry text has to be kept. For "a" the row and the listing both
    // have d1, so the row is enough; for "c" the row has d2 and the listing d3, so the listed text
    // is kept. No result at all reads "refused".
    auto outcome = [](const std::optional<commands::HeldVersion>& h) {
        if (!h) return std::string("refused");
        return fmt::format("row={} listed={}", h->row ? h->row->path : "-", h->listed.value_or("-"));
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.listing);
        ASSERT_TRUE(value) << c.what << ": " << value.error().message();
        const listing::ServerListing compact = listing::ServerListing::from_value(json::Value(*value));
        auto found = rows.find(c.path);
        // A null pointer stands for a path without a row, as for "zz" and "n".
        const anchor::Row* r = found != rows.end() ? &*found : nullptr;
        for (const listing::ListingView view : {listing::ListingView(*value), listing::ListingView(compact)}) {
            // Checked first because the flag is passed on to held_version. A search by order over
            // an unordered list could miss the entry or find the wrong one of two.
            ASSERT_EQ(view.in_path_order(), c.in_path_order) << c.what;
            EXPECT_EQ(outcome(commands::held_version(c.path, r, view, view.in_path_order())), c.held) << c.what;
        }
    }
}

}  // namespace
}  // namespace vesk::testing
