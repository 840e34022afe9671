// Chunk staging: the plan (staged repeats, prior copies, one request per distinct chunk), the frame
// sink's checks and the stop flags, against the loopback test service.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "drift.h"
#include "ebb.h"
#include "settle.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

using testing::ServiceTest;
using testing::TempDir;
using transfer::TransferError;

drift::DriftRef chunk_of(std::string_view bytes) {
    drift::DriftRef d;
    d.digest = drift::digest(bytes);
    d.bytes = bytes.size();
    return d;
}

bool has_text(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

std::string base64(std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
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
    EXPECT_EQ(map->at(drift::digest("c")), 7u);

    drift::DriftRef huge = chunk_of("x"), other = chunk_of("y");
    huge.plain_bytes = other.plain_bytes = std::uint64_t{1} << 63;
    std::vector<drift::DriftRef> over{huge, other};
    auto bad = ebb::offsets(over);
    ASSERT_FALSE(bad);
    const auto* te = bad.error().get<TransferError>();
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, TransferError::Kind::Protocol);
    EXPECT_TRUE(has_text(bad.error(), "内容块总大小溢出"));
    EXPECT_EQ(ebb::ordered_digests(chunks).size(), 4u);
}

TEST(EbbFrameSink, ChecksEachFrame) {
    drift::DriftRef sealed = chunk_of("zz");
    sealed.compressed = false;
    std::vector<drift::DriftRef> chunks{chunk_of("ab"), chunk_of("cde"), sealed};
    MemoryWriter out;
    ebb::EbbFrameSink<MemoryWriter> sink{out, chunks};

    auto wrong_order = sink.push_frame(1, "cde");
    ASSERT_FALSE(wrong_order);
    EXPECT_EQ(wrong_order.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(wrong_order.error().message(), "ebb 帧顺序错乱：期望第 0 帧，实得第 1 帧");

    auto short_frame = sink.push_frame(0, "a");
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().message(), "drift 长度不符（第 0 帧）：期望 2 实得 1");

    ASSERT_TRUE(sink.push_frame(0, "ab"));
    ASSERT_TRUE(sink.push_frame(1, "cde"));
    auto encrypted = sink.push_frame(2, "zz");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().message(), "加密内容块需要密钥");
    EXPECT_EQ(out.bytes, "abcde");
    EXPECT_EQ(sink.written, 5u);

    sink.next = 3;
    auto beyond = sink.push_frame(3, "x");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "ebb 返回帧数超出 weave 声明：3");
}

class EbbStagingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        std::filesystem::create_directories(dir_.path() / "folder");
    }

    void store(std::initializer_list<std::string_view> chunks) {
        nlohmann::json list = nlohmann::json::array();
        for (auto c : chunks) list.push_back(base64(c));
        auto reply = service().control("chunks", {{"chunks", list}});
        ASSERT_TRUE(reply) << reply.error().debug();
    }

    settle::AtomicStreamWriter writer() {
        auto w = settle::AtomicStreamWriter::create(dir_.path() / "folder" / "target.bin");
        EXPECT_TRUE(w) << w.error().debug();
        return std::move(*w);
    }

    commands::SyncRoot root() {
        SyncOptions options{{"local", (dir_.path() / "folder").string()}};
        auto r = commands::SyncRoot::open(options);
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
    std::vector<drift::DriftRef> chunks{chunk_of(a), chunk_of(b), chunk_of(a), chunk_of(c)};
    auto w = writer();
    auto folder = root();
    auto staged = ebb::download_to_stage(client(), w, chunks, ebb::STAGE_BATCH, &folder);
    ASSERT_TRUE(staged) << staged.error().debug();
    EXPECT_EQ(staged->frames, 3u);
    EXPECT_EQ(staged->bytes, a.size() + b.size() + c.size());
    EXPECT_EQ(staged->reused, 0u);
    std::string body = a + b + a + c;
    EXPECT_TRUE(w.matches_content(body.size(), drift::digest(body)));
    auto asked = ebb_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::vector<std::string>{chunk_of(a).digest, chunk_of(b).digest, chunk_of(c).digest}));
}

TEST_F(EbbStagingTest, EmptyWeaveAndWeaveWhollyInThePriorVersionAskNothing) {
    auto empty_writer = writer();
    auto none = ebb::download_to_stage(client(), empty_writer, {}, ebb::STAGE_BATCH, nullptr);
    ASSERT_TRUE(none) << none.error().debug();
    EXPECT_EQ(*none, ebb::StageResult{});
    EXPECT_TRUE(empty_writer.matches_content(0, drift::digest("")));

    std::string a = "first chunk", b = "second chunk";
    auto prior_path = dir_.write("prior.bin", a + b);
    auto file = io::FdReader::open(prior_path.c_str());
    ASSERT_TRUE(file);
    std::vector<drift::DriftRef> prior_chunks{chunk_of(a), chunk_of(b)};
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
    EXPECT_TRUE(ebb_requests().empty());
}

TEST_F(EbbStagingTest, PriorFileShorterThanItsWeave) {
    std::string a = "only this much", b = "never written";
    auto prior_path = dir_.write("prior.bin", a);
    auto file = io::FdReader::open(prior_path.c_str());
    ASSERT_TRUE(file);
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
    lying.bytes = a.size() + 1;
    std::vector<drift::DriftRef> chunks{lying};
    auto w = writer();
    auto staged = ebb::download_to_stage(client(), w, chunks, ebb::STAGE_BATCH, nullptr);
    ASSERT_FALSE(staged);
    const auto* te = staged.error().get<TransferError>();
    ASSERT_TRUE(te);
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
    EXPECT_TRUE(ebb_requests().empty());
}

}  // namespace
}  // namespace vesk
