// Chunk staging: the plan (staged repeats, prior copies, one request per distinct chunk), the frame
// sink's checks and the stop flags, against the loopback test service; and the two commits that
// land a staged body, on a real folder with a real held-edits store.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "commands/ebb_pass.h"
#include "commands/open_edits.h"
#include "drift.h"
#include "ebb.h"
#include "settle.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

using testing::ServiceTest;
using testing::TempDir;
using transfer::TransferError;

// Tests how a file's chunks are gathered into a staged body and how that body then replaces or
// creates the local file. Chunk references are derived from plain bytes, so a test states content
// and gets matching digests and lengths. The staging tests hand those bytes to the service,
// download into a writer, then compare the staged body, the counters and the requests the service
// logged. The commit tests need no service: they write the staged body themselves, change the
// folder between staging and commit, and check both the result and what stands on disk. Failures
// are returned as error values, so kinds and messages are checked.
drift::DriftRef chunk_of(std::string_view bytes) {
    drift::DriftRef d;
    d.digest = drift::digest(bytes);
    d.bytes = bytes.size();
    return d;
}

// For errors that may wrap the text in more context; where the whole message is fixed, the tests
// compare message() itself.
bool has_text(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

// Carries chunk bytes inside JSON, whose strings cannot hold arbitrary binary. Three bytes become
// four characters and a shorter rest is padded: "ab" gives "YWI=", and empty input gives an empty
// string.
std::string base64(std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte above 0x7f would otherwise be
        // sign-extended and overwrite the bits of its neighbours.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += table[v >> 18 & 63], out += table[v >> 12 & 63], out += table[v >> 6 & 63], out += table[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += table[v >> 18 & 63], out += table[v >> 12 & 63], out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += table[v >> 18 & 63], out += table[v >> 12 & 63], out += table[v >> 6 & 63], out += '=';
    }
    return out;
}

// A writer that keeps what it is given, for the sink's own checks.
struct MemoryWriter {
    std::string bytes;
    // Cannot report a failure, so an error seen in the sink's test comes from the sink itself.
    Status write_all(std::string_view b) {
        bytes.append(b);
        return {};
    }
};

TEST(EbbOffsets, FirstOccurrenceAndOverflow) {
    std::vector<drift::DriftRef> chunks{chunk_of("aa"), chunk_of("bbb"), chunk_of("aa"), chunk_of("c")};
    auto map = ebb::offsets(chunks);
    ASSERT_TRUE(map) << map.error().debug();
    EXPECT_EQ(map->at(drift::digest("aa")), 0u);
    EXPECT_EQ(map->at(drift::digest("bbb")), 2u);
    // The repeated "aa" keeps its first offset, but its bytes still count: 2 + 3 + 2 puts "c" at
    // 7.
    EXPECT_EQ(map->at(drift::digest("c")), 7u);

    drift::DriftRef huge = chunk_of("x"), other = chunk_of("y");
    // Two chunks of 2^63 bytes add up to 2^64, one more than 64 bits can hold; an unchecked sum
    // would wrap to 0.
    huge.plain_bytes = other.plain_bytes = std::uint64_t{1} << 63;
    std::vector<drift::DriftRef> over{huge, other};
    auto bad = ebb::offsets(over);
    ASSERT_FALSE(bad);
    const auto* te = bad.error().get<TransferError>();
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, TransferError::Kind::Protocol);
    EXPECT_TRUE(has_text(bad.error(), "内容块总大小溢出"));
    // Repeats are kept here: four chunks give four digests, although only three are distinct.
    EXPECT_EQ(ebb::ordered_digests(chunks).size(), 4u);
}

TEST(EbbFrameSink, ChecksEachFrame) {
    drift::DriftRef sealed = chunk_of("zz");
    // This setting makes the sink treat the chunk as one that needs a key, which the test does not
    // provide.
    sealed.compressed = false;
    std::vector<drift::DriftRef> chunks{chunk_of("ab"), chunk_of("cde"), sealed};
    MemoryWriter out;
    // One sink serves the whole test, so a refused frame must leave it still expecting the same
    // index.
    ebb::EbbFrameSink<MemoryWriter> sink{out, chunks};

    auto wrong_order = sink.push_frame(1, "cde");
    ASSERT_FALSE(wrong_order);
    EXPECT_EQ(wrong_order.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(wrong_order.error().message(), "ebb 帧顺序错乱：期望第 0 帧，实得第 1 帧");

    // One byte where two are declared. The same index is accepted further down with the right
    // length.
    auto short_frame = sink.push_frame(0, "a");
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().message(), "drift 长度不符（第 0 帧）：期望 2 实得 1");

    ASSERT_TRUE(sink.push_frame(0, "ab"));
    ASSERT_TRUE(sink.push_frame(1, "cde"));
    auto encrypted = sink.push_frame(2, "zz");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().message(), "加密内容块需要密钥");
    // Only the two accepted frames were written, 2 + 3 bytes; the refused ones left nothing
    // behind.
    EXPECT_EQ(out.bytes, "abcde");
    EXPECT_EQ(sink.written, 5u);

    // Frame 2 cannot be accepted without a key, so the position is moved past the three declared
    // chunks by hand to reach the check for surplus frames.
    sink.next = 3;
    auto beyond = sink.push_frame(3, "x");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "ebb 返回帧数超出 weave 声明：3");
}

class EbbStagingTest : public ServiceTest {
protected:
    // The override replaces the base version, so that one has to be called explicitly to keep its
    // setup.
    void SetUp() override {
        ServiceTest::SetUp();
        std::filesystem::create_directories(dir_.path() / "folder");
    }

    // Gives the service the chunk bodies it can serve. A failed ASSERT leaves this helper but not
    // the calling test, which carries on.
    void store(std::initializer_list<std::string_view> chunks) {
        nlohmann::json list = nlohmann::json::array();
        for (auto c : chunks) list.push_back(base64(c));
        auto reply = service().control("chunks", {{"chunks", list}});
        ASSERT_TRUE(reply) << reply.error().debug();
    }

    settle::AtomicStreamWriter writer() {
        auto w = settle::AtomicStreamWriter::create(dir_.path() / "folder" / "target.bin");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(w) << w.error().debug();
        return std::move(*w);
    }

    // Opens a new root on each call, so stop flags set on one do not reach the next.
    commands::SyncRoot root() {
        SyncOptions options{{"local", (dir_.path() / "folder").string()}};
        auto r = commands::SyncRoot::open(vesk::RoundSettings::parse(options));
        EXPECT_TRUE(r) << r.error().debug();
        return std::move(*r);
    }

    // The digests asked by every "ebb" request, in order.
    std::vector<std::vector<std::string>> ebb_requests() {
        std::vector<std::vector<std::string>> out;
        for (const auto& record : log("/api/vesk/v1/ebb", "POST"))
            out.push_back(nlohmann::json::parse(record["body"].get<std::string>())["digests"]);
        return out;
    }

    TempDir dir_;
};

TEST_F(EbbStagingTest, RepeatedChunkIsRequestedOnceAndCopiedFromTheStagedFile) {
    std::string a(70000, 'a'), b = "bee", c = "sea";
    store({a, b, c});
    // The first chunk comes back in third place, so the finished body has four parts but needs
    // three downloads.
    std::vector<drift::DriftRef> chunks{chunk_of(a), chunk_of(b), chunk_of(a), chunk_of(c)};
    auto w = writer();
    auto folder = root();
    auto staged = ebb::download_to_stage(client(), w, chunks, ebb::STAGE_BATCH, &folder);
    ASSERT_TRUE(staged) << staged.error().debug();
    EXPECT_EQ(staged->frames, 3u);
    // Counts downloaded bytes, 70000 + 3 + 3 = 70006, while the finished body has 140006. Reused
    // stays at 0 because copies from the staged file are not counted there.
    EXPECT_EQ(staged->bytes, a.size() + b.size() + c.size());
    EXPECT_EQ(staged->reused, 0u);
    std::string body = a + b + a + c;
    EXPECT_TRUE(w.matches_content(body.size(), drift::digest(body)));
    auto asked = ebb_requests();
    ASSERT_EQ(asked.size(), 1u);
    // The distinct digests travel in one request, in the order of their first occurrence.
    EXPECT_EQ(asked[0], (std::vector<std::string>{chunk_of(a).digest, chunk_of(b).digest, chunk_of(c).digest}));
}

TEST_F(EbbStagingTest, EmptyWeaveAndWeaveWhollyInThePriorVersionAskNothing) {
    auto empty_writer = writer();
    // An empty list is a valid weave and yields an empty body, even without a root.
    auto none = ebb::download_to_stage(client(), empty_writer, {}, ebb::STAGE_BATCH, nullptr);
    ASSERT_TRUE(none) << none.error().debug();
    EXPECT_EQ(*none, ebb::StageResult{});
    EXPECT_TRUE(empty_writer.matches_content(0, drift::digest("")));

    std::string a = "first chunk", b = "second chunk";
    auto prior_path = dir_.write("prior.bin", a + b);
    auto file = io::FdReader::open(prior_path.c_str());
    ASSERT_TRUE(file);
    std::vector<drift::DriftRef> prior_chunks{chunk_of(a), chunk_of(b)};
    // The order differs from the prior file's, so a chunk has to be found by its offset there: a
    // at 0, b at 11.
    std::vector<drift::DriftRef> chunks{chunk_of(b), chunk_of(a), chunk_of(b)};
    auto w = writer();
    auto staged = ebb::download_with_prior(client(), w, chunks, ebb::STAGE_BATCH,
                                           ebb::PriorVersion{&*file, prior_chunks}, nullptr);
    ASSERT_TRUE(staged) << staged.error().debug();
    EXPECT_EQ(staged->frames, 0u);
    // The repeat of b comes from the staged file and is not counted as reused.
    EXPECT_EQ(staged->reused, a.size() + b.size());
    std::string body = b + a + b;
    EXPECT_TRUE(w.matches_content(body.size(), drift::digest(body)));
    // The service was not given these chunks, so both must have come from the prior file.
    EXPECT_TRUE(ebb_requests().empty());
}

TEST_F(EbbStagingTest, PriorFileShorterThanItsWeave) {
    std::string a = "only this much", b = "never written";
    auto prior_path = dir_.write("prior.bin", a);
    auto file = io::FdReader::open(prior_path.c_str());
    ASSERT_TRUE(file);
    // The list claims that b follows a, but the file ends after a's 14 bytes, exactly where b
    // should begin. The staging has to fail instead of passing on a short body.
    std::vector<drift::DriftRef> prior_chunks{chunk_of(a), chunk_of(b)};
    std::vector<drift::DriftRef> chunks{chunk_of(b)};
    auto w = writer();
    auto staged = ebb::download_with_prior(client(), w, chunks, ebb::STAGE_BATCH,
                                           ebb::PriorVersion{&*file, prior_chunks}, nullptr);
    ASSERT_FALSE(staged);
    const auto* te = staged.error().get<TransferError>();
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, TransferError::Kind::Protocol);
    EXPECT_TRUE(has_text(staged.error(), "本地内容块读取不完整"));
}

TEST_F(EbbStagingTest, FrameOfAnotherLengthThanDeclared) {
    std::string a = "abcdef";
    store({a});
    drift::DriftRef lying = chunk_of(a);
    // The digest is right but the length is declared as 7, while the service sends 6 bytes.
    lying.bytes = a.size() + 1;
    std::vector<drift::DriftRef> chunks{lying};
    auto w = writer();
    auto staged = ebb::download_to_stage(client(), w, chunks, ebb::STAGE_BATCH, nullptr);
    ASSERT_FALSE(staged);
    const auto* te = staged.error().get<TransferError>();
    ASSERT_TRUE(te);
    // The sink's refusal arrives as a transfer error of kind Io, while the error's general kind
    // still says InvalidData.
    EXPECT_EQ(te->kind, TransferError::Kind::Io);
    EXPECT_EQ(staged.error().kind(), ErrorKind::InvalidData);
    EXPECT_TRUE(has_text(staged.error(), "drift 长度不符（第 0 帧）：期望 7 实得 6"));
}

TEST_F(EbbStagingTest, StopFlagsEndTheStagingAsInterrupted) {
    std::string a = "abc";
    store({a});
    std::vector<drift::DriftRef> chunks{chunk_of(a)};
    struct Case {
        bool handover;
        std::string_view text;
    };
    for (Case c : {Case{false, "本轮同步已暂停"}, Case{true, "正文传输已结束，转入完整核对"}}) {
        auto folder = root();
        // Cancel is raised in both cases, before the staging starts; the handover flag decides
        // which message is reported.
        folder.cancel = std::make_shared<std::atomic<bool>>(true);
        if (c.handover) folder.handover = std::make_shared<std::atomic<bool>>(true);
        auto w = writer();
        auto staged = ebb::download_to_stage(client(), w, chunks, ebb::STAGE_BATCH, &folder);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().kind(), ErrorKind::Interrupted);
        EXPECT_TRUE(staged.error().is<TransferError>());
        EXPECT_TRUE(has_text(staged.error(), c.text)) << staged.error().debug();
        EXPECT_EQ(w.written(), 0u);
    }
    // The service holds the chunk and could have sent it, so an empty log shows that the flags are
    // looked at before the first request.
    EXPECT_TRUE(ebb_requests().empty());
}


// The download pass's commits: a new file lands only where nothing has appeared, a replacement
// only through the held-edit guard and only over the very file that was observed.
class DownloadCommits : public ::testing::Test {
public:
    void SetUp() override {
        folder = tmp.path() / "folder";
        state = tmp.path() / "state";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(state / "staged-downloads");
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}}));
        ASSERT_TRUE(opened) << opened.error().debug();
        root = *opened;
        // The store lives in the state directory and is bound to the root opened just above, so
        // the root has to be opened first.
        auto made = open_edits::Store::create(state, root, "https://s", "u", "c");
        ASSERT_TRUE(made) << made.error().debug();
        store = *made;
    }

    // A staged body for `rel`, holding `body`.
    settle::AtomicStreamWriter staged(const std::string& rel, std::string_view body) {
        auto w = settle::AtomicStreamWriter::create_staged(folder / rel, state / "staged-downloads");
        EXPECT_TRUE(w) << w.error().debug();
        EXPECT_TRUE(w->write_all(body));
        return std::move(*w);
    }
    commands::ObservedFile observe(const std::filesystem::path& p) {
        auto v = commands::LocalFileVersion::from_path(p);
        EXPECT_TRUE(v) << v.error().debug();
        // Binds the observation to the file's time and size at this moment, so a later edit counts
        // as a change made since.
        auto o = commands::observe_file(p, "x", v->modified_ns, v->size);
        EXPECT_TRUE(o) << o.error().debug();
        return *o;
    }
    // Temporary files left anywhere below the test directory.
    std::vector<std::string> temporaries() const {
        // Starts at the common parent, so the synced folder and the state directory are both
        // searched.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with(".vesk-tmp-")) out.push_back(e.path().string());
        return out;
    }

    // These members are public because the cases' lambdas reach them through a DownloadCommits
    // reference, which protected access would not allow even from a derived test.
    TempDir tmp;
    std::filesystem::path folder, state;
    commands::SyncRoot root;
    open_edits::Store store;
};

TEST_F(DownloadCommits, NewFileLandsOnlyWhereNothingAppeared) {
    const std::string body = "downloaded body";
    struct Case {
        std::string name;
        std::function<void(DownloadCommits&)> meanwhile;  // what happens after staging
        std::string digest;
        std::optional<ErrorKind> kind;  // none: lands
        std::string_view text;
        bool changed_file = false;
    };
    std::vector<Case> cases{
        {"nothing there", [](DownloadCommits&) {}, drift::digest(body), std::nullopt, ""},
        {"a file appeared", [](DownloadCommits& t) { t.tmp.write("folder/n.txt", "another app's file"); },
         drift::digest(body), ErrorKind::Other, "同步期间本地条目已变化，已保留本地操作，请重试：n.txt", true},
        {"a directory appeared",
         [](DownloadCommits& t) { std::filesystem::create_directory(t.folder / "n.txt"); }, drift::digest(body),
         ErrorKind::InvalidData, "条目已不是普通文件"},
        {"the round was cancelled",
         [](DownloadCommits& t) { t.root.cancel = std::make_shared<std::atomic<bool>>(true); }, drift::digest(body),
         ErrorKind::Interrupted, "本轮同步已暂停"},
        {"the body is not the weave's", [](DownloadCommits&) {}, drift::digest("something else"),
         ErrorKind::InvalidData, "整文件校验失败，拒绝落地"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left a file or a directory under this name, and remove_all
        // handles both as well as nothing at all.
        std::filesystem::remove_all(folder / "n.txt");
        // The cancelled case sets its flag on the shared root, where it would stop the cases after
        // it.
        root.cancel.reset();
        auto w = staged("n.txt", body);
        // Runs between staging and commit, which is the window in which a user or another app can
        // change the folder.
        c.meanwhile(*this);
        // The commit takes over the writer. Whether it lands or fails, no temporary file may
        // remain afterwards.
        auto landed = commands::commit_checked(std::move(w), c.digest, false, root, "n.txt");
        EXPECT_TRUE(temporaries().empty());
        if (!c.kind) {
            ASSERT_TRUE(landed) << landed.error().debug();
            EXPECT_EQ(landed->written, body.size());
            EXPECT_EQ(TempDir::read(folder / "n.txt"), body);
            continue;
        }
        ASSERT_FALSE(landed);
        EXPECT_EQ(landed.error().kind(), *c.kind) << landed.error().debug();
        EXPECT_EQ(landed.error().message(), c.text);
        // Tells a file that appeared meanwhile from other refusals; a directory in the way does
        // not count as a changed file.
        EXPECT_EQ(commands::is_local_file_changed(landed.error()), c.changed_file);
        // Whatever stands at the target is left as it was.
        if (c.changed_file) {
            EXPECT_EQ(TempDir::read(folder / "n.txt"), "another app's file");
        } else if (c.name == "a directory appeared") {
            EXPECT_TRUE(std::filesystem::is_empty(folder / "n.txt"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder / "n.txt"));
        }
    }
}

TEST_F(DownloadCommits, ReplacementGoesThroughTheHeldEditGuard) {
    const std::string incoming = "the cloud's new version";
    struct Case {
        std::string name;
        bool keep_original = false;
        std::string task_path = "r.txt";               // the name the task maps to now
        std::function<void(DownloadCommits&)> meanwhile;  // after the observation
        std::string digest;
        std::string_view refusal;  // empty: replaced
        bool copy = false;         // the previous body survives as a conflict copy
    };
    // In the last case the writer and the observation belong to r.txt while the task names s.txt.
    // The mismatch alone must stop the commit, and the message names the task's path.
    std::vector<Case> cases{
        {"the agreed version is replaced", false, "r.txt", {}, drift::digest(incoming), "", false},
        {"a local edit is kept beside it", true, "r.txt", {}, drift::digest(incoming), "", true},
        {"edited after it was observed", false, "r.txt",
         [](DownloadCommits& t) { t.tmp.write("folder/r.txt", "edited meanwhile"); }, drift::digest(incoming),
         "同步期间本地条目已变化，已保留本地操作，请重试：r.txt"},
        {"the staged body is not the weave's", false, "r.txt", {}, drift::digest("other"),
         "整文件校验失败，原文件已保留"},
        {"the name now maps to another file", false, "s.txt", {}, drift::digest(incoming),
         "同步期间本地条目已变化，已保留本地操作，请重试：s.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Conflict copies from an earlier case would otherwise be counted in the check at the end.
        for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(e.path());
        auto live = tmp.write("folder/r.txt", "previous local body");
        commands::EbbTask task;
        task.path = c.task_path;
        // Observed before the edit made by the case, so that the commit finds a file that no
        // longer matches.
        task.observed = observe(live);
        task.keep_original = c.keep_original;
        auto w = staged("r.txt", incoming);
        if (c.meanwhile) c.meanwhile(*this);
        // Read after the edit made by the case: a refused commit has to leave that newer content
        // in place, not the original body.
        const std::string before = TempDir::read(live);

        std::optional<open_edits::Guard> guard;
        // The context refers to the guard declared above. A commit that lands fills it in, and a
        // refused one leaves it empty.
        commands::ReplacementContext ctx{root, task, store, guard};
        auto landed = commands::commit_replacing(std::move(w), incoming.size(), c.digest, ctx);
        EXPECT_TRUE(temporaries().empty());
        if (!c.refusal.empty()) {
            ASSERT_FALSE(landed);
            EXPECT_EQ(landed.error().message(), c.refusal) << landed.error().debug();
            EXPECT_FALSE(guard);
            EXPECT_EQ(TempDir::read(live), before);  // the live file was never touched
            // A refusal must not leave a held edit recorded in the store either.
            auto pending = store.has_pending();
            ASSERT_TRUE(pending);
            EXPECT_FALSE(*pending);
            continue;
        }
        ASSERT_TRUE(landed) << landed.error().debug();
        EXPECT_EQ(TempDir::read(live), incoming);
        ASSERT_TRUE(guard);
        ::testing::internal::CaptureStderr();
        // Consumes the guard and settles what becomes of the replaced body; true means it was kept
        // as a conflict copy. The message it may print is captured to keep the test output quiet.
        auto kept = std::move(*guard).finish(root, "测试机", nullptr);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(kept) << kept.error().debug();
        EXPECT_EQ(*kept, c.copy);
        std::vector<std::string> copies;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename() != "r.txt") copies.push_back(TempDir::read(e.path()));
        // Anything besides r.txt counts as a copy, so the first case must leave none and the
        // second exactly one with the old content.
        EXPECT_EQ(copies, c.copy ? std::vector<std::string>{"previous local body"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vesk
