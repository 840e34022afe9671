/*
 * Checks the chunker, its gear table, masks, digests and the JSON form of a chunk record against
 * independent models and fixed values. Seeded generator output or planted bytes go through a
 * reader into a SplitStream, are drained with next and closed with finish, and the resulting
 * lengths are compared with a plain byte-by-byte model of the cut rule. That model shares GEAR and
 * the masks with the code under test, so literal tables and pinned lengths guard those as well. A
 * scripted reader supplies short reads and failures at exact byte counts, which lets the stream
 * tests separate retry, failure and normal end.
 */
#include "drift.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::drift {
namespace {

// ---- helpers ----

std::uint64_t splitmix_next(std::uint64_t& state) {
    // The caller's state is advanced in place, so successive calls walk one sequence. The gear
    // table test relies on this to drop the first output and compare the next 256.
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Fills the string eight bytes at a time from the seeded generator, so equal arguments give equal
// data on every run. Words are copied in host byte order, which the pinned lengths and digest
// further down depend on.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = splitmix_next(s);
        // The last word is cut to what remains: with n = 200,003 the final step starts at 200,000
        // and copies 3 bytes. Without the min it would write past the string.
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// The cut rule exactly as written down: h over every byte from the front of the chunk, a
// refill to 1 MiB (or the end) before each cut.
std::vector<std::size_t> reference_lengths(std::string_view data, Masks m = masks(AVERAGE_CHUNK)) {
    std::vector<std::size_t> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min(data.size() - pos, MAX_CHUNK);
        std::size_t len = n;
        // A remainder of at most MIN_CHUNK bytes is taken whole, without looking for a cut.
        if (n > MIN_CHUNK) {
            // The hash restarts from zero for each chunk, so a cut depends only on bytes of its
            // own chunk.
            std::uint64_t h = 0;
            for (std::size_t i = 0; i < n; ++i) {
                h = 2 * h + GEAR[static_cast<unsigned char>(data[pos + i])];
                // Position 65535 is the first one tested, hence a cut never leaves a chunk shorter
                // than 65,536 bytes. The skipped bytes still feed h.
                if (i <= 0xFFFE) continue;
                // In a full 1 MiB window only positions 1,048,574 and 1,048,575 get the loose
                // mask. A hit on the very last one gives len = n, the same as no hit.
                const std::uint64_t mask = i < 0xFFFFE ? m.strict : m.loose;
                if ((h & mask) == 0) {
                    // The byte that hits belongs to the chunk it ends, so a hit at index 300,000
                    // gives a length of 300,001.
                    len = i + 1;
                    break;
                }
            }
        }
        out.push_back(len);
        pos += len;
    }
    return out;
}

// h at position `t` of a chunk starting at 0 (the 64 bytes ending at t are all that count).
std::uint64_t h_at(std::string_view chunk, std::size_t t) {
    std::uint64_t h = 0;
    // Each step doubles h, so a byte's contribution has been shifted out of the 64 bits after 64
    // further steps. Starting at t - 63 therefore gives the same value as starting at 0, at a
    // fixed cost.
    for (std::size_t i = t >= 63 ? t - 63 : 0; i <= t; ++i) h = 2 * h + GEAR[static_cast<unsigned char>(chunk[i])];
    return h;
}

// Rewrites bytes t-2..t so that h at t satisfies `hit` and h at t-2 and t-1 satisfies neither
// mask; returns false when no three bytes do.
bool plant_cut(std::string& data, std::size_t t, const std::function<bool(std::uint64_t)>& hit, Masks m) {
    // Needs t >= 3, since the hash up to t - 3 is the fixed starting point and a smaller t would
    // wrap around.
    const std::uint64_t base = h_at(data, t - 3);
    for (unsigned a = 0; a < 256; ++a) {
        const std::uint64_t h1 = 2 * base + GEAR[a];
        // A candidate that already hits either mask here would end the chunk before t, so it is
        // skipped; the same holds for the second byte below.
        if ((h1 & m.strict) == 0 || (h1 & m.loose) == 0) continue;
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint64_t h2 = 2 * h1 + GEAR[b];
            if ((h2 & m.strict) == 0 || (h2 & m.loose) == 0) continue;
            for (unsigned c = 0; c < 256; ++c) {
                if (hit(2 * h2 + GEAR[c])) {
                    data[t - 2] = static_cast<char>(a);
                    data[t - 1] = static_cast<char>(b);
                    data[t] = static_cast<char>(c);
                    return true;
                }
            }
        }
    }
    return false;
}

// Serves `data` in pieces whose sizes cycle through `sizes`, optionally failing with `fail_kind`
// once `fail_at` bytes have been delivered (`fail_times` times, then going on).
class ScriptedReader final : public io::Reader {
public:
    // Only a view of the data is kept, so the string must outlive the reader. The size list must
    // not be empty, because it is indexed modulo its length.
    ScriptedReader(std::string_view data, std::vector<std::size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}

    void fail_after(std::size_t at, ErrorKind kind, int times) {
        fail_at_ = at;
        fail_kind_ = kind;
        fail_times_ = times;
    }

    Result<std::size_t> read(std::span<char> buf) override {
        ++calls;
        // Failures come before any data and use up neither bytes nor a turn in the size cycle.
        // Once the count reaches zero, reading goes on from the same position.
        if (fail_times_ > 0 && pos_ >= fail_at_) {
            --fail_times_;
            return fail(fail_kind_, "scripted read failure");
        }
        std::size_t n = std::min({buf.size(), data_.size() - pos_, sizes_[turn_++ % sizes_.size()]});
        // Shortens the read that would cross the failure point, so exactly fail_at_ bytes are
        // delivered first. With 65,536-byte pieces and a failure at 200,000, three full pieces are
        // followed by one of 3,392.
        if (fail_times_ > 0 && pos_ < fail_at_) n = std::min(n, fail_at_ - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    // Counts failed reads too, so a test can prove that no read of any kind took place.
    std::size_t calls = 0;

private:
    std::string_view data_;
    std::vector<std::size_t> sizes_;
    std::size_t pos_ = 0;
    std::size_t turn_ = 0;
    std::size_t fail_at_ = 0;
    ErrorKind fail_kind_ = ErrorKind::Other;
    int fail_times_ = 0;
};

// What a drained stream produced: its chunks in order and the status finish gave. Lengths are
// taken from the bytes themselves, not from the size the record claims.
struct Split {
    std::vector<Chunk> chunks;
    Status end;
    std::vector<std::size_t> lengths() const {
        std::vector<std::size_t> out;
        for (const auto& c : chunks) out.push_back(c.second.size());
        return out;
    }
};

// Calls finish only after next has come back empty, the order the stream requires; finishing
// sooner is itself an error.
Split split_all(SplitStream& stream) {
    Split s;
    while (auto c = stream.next()) s.chunks.push_back(std::move(*c));
    s.end = stream.finish();
    return s;
}

Split split_all(io::Reader& reader) {
    SplitStream stream(reader);
    return split_all(stream);
}

// Every chunk names its own bytes and carries no optional field; together they are `data`.
void expect_well_formed(const Split& s, std::string_view data) {
    std::string joined;
    for (const auto& [ref, bytes] : s.chunks) {
        EXPECT_EQ(ref.bytes, bytes.size());
        EXPECT_EQ(ref.digest, digest(bytes));
        // Tests presence, not value: a compressed field that is present but false would fail here
        // too.
        EXPECT_FALSE(ref.nonce || ref.plain_bytes || ref.e2ee || ref.compressed);
        joined += bytes;
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of megabytes
    // of raw bytes.
    EXPECT_TRUE(joined == data) << "chunks do not add up to the input";
}

// ---- gear table and masks ----

TEST(DriftGear, IsSplitMixFromStateZeroWithoutItsFirstOutput) {
    EXPECT_EQ(GEAR[0], 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(GEAR[1], 0x06C45D188009454FULL);
    EXPECT_EQ(GEAR[255], 0xCBDC6D34B7C7534DULL);
    std::uint64_t state = 0;
    // Discards the first output, so GEAR[0] has to equal the second one.
    splitmix_next(state);
    for (std::size_t j = 0; j < 256; ++j) EXPECT_EQ(GEAR[j], splitmix_next(state)) << "entry " << j;
}

// The expected strict mask has as many low bits as the average's floor log2, kept within 1 to 40,
// and the loose mask has four fewer, but at least one. For 262,144 that is 18 and 14 bits; for
// 262,143 it is 17 and 13; for 31 it is 4 and 1.
TEST(DriftMasks, Table) {
    struct Case {
        std::uint64_t average;
        Masks want;
    } cases[] = {
        {262144, {0x3FFFF, 0x3FFF}},
        {0, {1, 1}},
        {1, {1, 1}},
        {2, {1, 1}},
        {3, {1, 1}},
        {31, {0xF, 1}},
        {32, {0x1F, 1}},
        {64, {0x3F, 3}},
        {262143, {0x1FFFF, 0x1FFF}},
        {std::uint64_t{1} << 40, {(std::uint64_t{1} << 40) - 1, (std::uint64_t{1} << 36) - 1}},
        {std::uint64_t{1} << 50, {(std::uint64_t{1} << 40) - 1, (std::uint64_t{1} << 36) - 1}},
        {UINT64_MAX, {(std::uint64_t{1} << 40) - 1, (std::uint64_t{1} << 36) - 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(masks(c.average), c.want) << "average " << c.average;
    static_assert(masks(AVERAGE_CHUNK) == Masks{0x3FFFF, 0x3FFF});
}

// ---- digests ----

TEST(DriftDigest, KnownValuesAndIncrementalHashing) {
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string data = random_bytes(200'003, 7);
    Hasher h;
    h.update(std::string_view(data).substr(0, 1));
    // A zero-length update must leave the running hash unchanged. The pieces of 1, 0, 99,999 and
    // 100,003 bytes add up to the full 200,003.
    h.update(data.data() + 1, 0);
    h.update(data.data() + 1, 99'999);
    h.update(std::string_view(data).substr(100'000));
    EXPECT_EQ(h.finish_hex(), digest(data));
    // A finished hasher starts over.
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), digest("abc"));
    Hasher moved = std::move(h);
    moved.update("abc");
    EXPECT_EQ(moved.finish_hex(), digest("abc"));
}

TEST(DriftDigest, StreamMatchesSliceWhateverTheReadSizes) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{300'001}}) {
        const std::string data = random_bytes(n, n + 1);
        io::SliceReader slice(data);
        EXPECT_EQ(digest_stream(slice).value(), digest(data)) << n;
        // Short and uneven reads must not be taken for the end of the data; only a read of zero
        // bytes is.
        ScriptedReader odd(data, {1, 7, 70'000});
        EXPECT_EQ(digest_stream(odd).value(), digest(data)) << n;
    }
}

// Unlike SplitStream, which retries interrupted reads, digest_stream must hand Interrupted to its
// caller with kind and message intact.
TEST(DriftDigest, StreamFailsOnAnyReadFailureIncludingInterrupted) {
    const std::string data = random_bytes(100'000, 3);
    for (ErrorKind kind : {ErrorKind::Interrupted, ErrorKind::Other}) {
        ScriptedReader r(data, {4096});
        r.fail_after(10'000, kind, 1);
        auto got = digest_stream(r);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), kind);
        EXPECT_EQ(got.error().message(), "scripted read failure");
    }
}

// ---- the cut rule ----

TEST(DriftCut, MatchesTheLiteralRuleOnRandomDataAndSmallMasks) {
    // Smaller masks cut sooner, so cuts fall at every offset of the unrolled scan and in both
    // of its blocks; wide ones reach the loose positions and the end of the window.
    const std::string data = random_bytes(6 * MAX_CHUNK + 12'345, 11);
    for (Masks m : {masks(AVERAGE_CHUNK), masks(1 << 20), masks(1 << 30), Masks{0x3, 0x1}, Masks{0xFFF, 0x7},
                    Masks{0x3FFF, 0x3FF}, Masks{0x7FFF, 0xFF}, Masks{0xFFFF, 0xFFF}, Masks{(1ULL << 40) - 1, 0x7},
                    Masks{(1ULL << 40) - 1, (1ULL << 36) - 1}}) {
        std::vector<std::size_t> got;
        std::size_t pos = 0;
        while (pos < data.size()) {
            const std::size_t n = std::min(data.size() - pos, MAX_CHUNK);
            // find_cut returns a length, not an index, and sees only the window from the current
            // chunk's start, already capped at MAX_CHUNK. The tail can be shorter than MIN_CHUNK,
            // where the whole of it is expected back.
            got.push_back(find_cut(reinterpret_cast<const unsigned char*>(data.data() + pos), n, m));
            pos += got.back();
        }
        EXPECT_EQ(got, reference_lengths(data, m)) << "strict " << m.strict << " loose " << m.loose;
    }
}

TEST(DriftCut, BoundariesArePinned) {
    // Boundaries are a data format shared with every other client: these must never change.
    const std::string data = random_bytes(6 * MAX_CHUNK, 2024);
    io::SliceReader r(data);
    Split s = split_all(r);
    ASSERT_TRUE(s.end.has_value());
    EXPECT_EQ(s.lengths(), reference_lengths(data));
    // The model uses the same GEAR and masks as the chunker, so a change to either would move both
    // sides together; only these literals would catch it. The sixteen lengths add up to 6 MiB,
    // 6,291,456 bytes.
    EXPECT_EQ(s.lengths(), (std::vector<std::size_t>{880005, 769736, 415076, 136905, 610027, 73928, 335556, 118112,
                                                     823444, 207260, 378930, 259960, 131833, 499156, 457121, 194407}));
    EXPECT_EQ(s.chunks.front().first.digest, "f25d85b7031645ec818702494b7243b278ae018ca2e9d2fb435fb9e5bfef8af6");
}

TEST(DriftCut, TestedPositionsStartAt65535AndTheLastTwoUseTheLooseMask) {
    const Masks m = masks(AVERAGE_CHUNK);
    auto strict_hit = [&](std::uint64_t h) { return (h & m.strict) == 0; };
    // The loose mask's bits all lie within the strict mask, so a strict hit is a loose hit as
    // well. Excluding strict hits is what shows which mask is in force at a position.
    auto loose_only = [&](std::uint64_t h) { return (h & m.loose) == 0 && (h & m.strict) != 0; };
    // A hit at position p gives a first chunk of p + 1 bytes and the rest follows: 300,000 in
    // 500,000 bytes gives 300,001 and 199,999. A hit at 65,536 in 65,537 bytes falls on the last
    // byte, so there is still one chunk.
    struct Case {
        const char* name;
        std::size_t size;    // input length (zeros never cut)
        std::size_t plant;   // position of the planted hit, 0 for none
        std::function<bool(std::uint64_t)> hit;
        std::vector<std::size_t> want;
    } cases[] = {
        {"65537 zeros: one chunk", 65537, 0, nullptr, {65537}},
        {"65537 with a hit at 65535", 65537, 65535, strict_hit, {65536, 1}},
        {"65537 with a hit at 65536", 65537, 65536, strict_hit, {65537}},
        {"hit at 65534 is not tested", 200'000, 65534, strict_hit, {200'000}},
        {"loose-only hit at 1048573 is ignored", MAX_CHUNK + 10, 1'048'573, loose_only, {MAX_CHUNK, 10}},
        {"loose-only hit at 1048574 cuts", MAX_CHUNK + 10, 1'048'574, loose_only, {1'048'575, 11}},
        {"strict hit at 1048573 cuts", MAX_CHUNK + 10, 1'048'573, strict_hit, {1'048'574, 12}},
        {"strict hit in the middle", 500'000, 300'000, strict_hit, {300'001, 199'999}},
    };
    for (auto& c : cases) {
        // After 64 zero bytes h settles at minus GEAR[0], because doubling that and adding GEAR[0]
        // gives it back. Its low 14 bits are 0x1A0C, so neither mask hits and plain zeros make a
        // neutral background.
        std::string data(c.size, '\0');
        // Cases without a planted hit carry an empty function, which must not be called.
        if (c.plant) {
            ASSERT_TRUE(plant_cut(data, c.plant, c.hit, m)) << c.name;
        }
        // Holds the model itself to the hand-worked lengths before the stream is judged by them.
        EXPECT_EQ(reference_lengths(data), c.want) << c.name;
        io::SliceReader r(data);
        Split s = split_all(r);
        ASSERT_TRUE(s.end.has_value()) << c.name;
        EXPECT_EQ(s.lengths(), c.want) << c.name;
        expect_well_formed(s, data);
    }
}

// ---- the stream ----

TEST(DriftStream, SmallInputsGiveOneChunkAndEmptyGivesNone) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4096}, std::size_t{65535}, std::size_t{65536}}) {
        const std::string data = random_bytes(n, n);
        io::SliceReader r(data);
        Split s = split_all(r);
        ASSERT_TRUE(s.end.has_value()) << n;
        // 65,536 bytes is the largest size here and still one chunk, whatever its content. Empty
        // input yields no chunk at all, yet finish must succeed.
        EXPECT_EQ(s.chunks.size(), n == 0 ? 0u : 1u) << n;
        expect_well_formed(s, data);
    }
}

TEST(DriftStream, ThreeMiBOfZerosGiveThreeFullChunks) {
    const std::string data(3 * MAX_CHUNK, '\0');
    io::SliceReader r(data);
    Split s = split_all(r);
    ASSERT_TRUE(s.end.has_value());
    EXPECT_EQ(s.lengths(), (std::vector<std::size_t>{MAX_CHUNK, MAX_CHUNK, MAX_CHUNK}));
    EXPECT_EQ(s.chunks[0].first.digest, s.chunks[2].first.digest);
    expect_well_formed(s, data);
}

TEST(DriftStream, ChunksDoNotDependOnReadSizes) {
    const std::string data = random_bytes(5 * MAX_CHUNK + 777, 99);
    const auto want = reference_lengths(data);
    ASSERT_GT(want.size(), 5u);
    // Covers single bytes, pieces that match or exceed the window, and a pair that stops one byte
    // short of 1 MiB and then steps over it.
    const std::vector<std::vector<std::size_t>> scripts = {
        {1}, {MAX_CHUNK}, {1, 7, 65536 + 3, 100'000}, {3 * MAX_CHUNK}, {MAX_CHUNK - 1, 2}};
    for (const auto& sizes : scripts) {
        ScriptedReader r(data, sizes);
        Split s = split_all(r);
        ASSERT_TRUE(s.end.has_value());
        EXPECT_EQ(s.lengths(), want) << "first read size " << sizes[0];
        expect_well_formed(s, data);
    }
}

TEST(DriftStream, InterruptedReadsAreRetried) {
    const std::string data = random_bytes(2 * MAX_CHUNK + 5, 5);
    // Three interruptions in a row strike before the first byte, in mid-stream, and after the last
    // byte, where the interrupted read is the one that would have reported the end.
    for (std::size_t at : {std::size_t{0}, std::size_t{200'000}, 2 * MAX_CHUNK + 5}) {
        ScriptedReader r(data, {65536});
        r.fail_after(at, ErrorKind::Interrupted, 3);
        Split s = split_all(r);
        ASSERT_TRUE(s.end.has_value()) << s.end.error().debug();
        EXPECT_EQ(s.lengths(), reference_lengths(data)) << at;
        expect_well_formed(s, data);
    }
}

TEST(DriftStream, ReadFailureEndsTheStreamAfterOneChunkAndIsHandedToTheCaller) {
    const std::string data = random_bytes(3 * MAX_CHUNK, 200);
    struct Case {
        std::size_t fail_at;
        std::vector<std::size_t> want;  // chunks produced before the stream ends
    } cases[] = {
        // 200,000 bytes arrive, then the failure: one chunk cut from them, then the end, even
        // though bytes remain unchunked.
        {200'000, {reference_lengths(data.substr(0, 200'000)).front()}},
        {0, {}},
    };
    for (const auto& c : cases) {
        ScriptedReader r(data, {65536});
        // The failure is scripted once only, so another read would succeed and deliver more data.
        // The stream itself must remember that it has ended, which the call count below confirms.
        r.fail_after(c.fail_at, ErrorKind::PermissionDenied, 1);
        SplitStream stream(r);
        Split s = split_all(stream);
        EXPECT_EQ(s.lengths(), c.want) << c.fail_at;
        ASSERT_FALSE(s.end.has_value());
        EXPECT_EQ(s.end.error().kind(), ErrorKind::PermissionDenied);
        EXPECT_EQ(s.end.error().message(), "scripted read failure");
        // No further reads once the stream has met the failure.
        const std::size_t calls = r.calls;
        EXPECT_FALSE(stream.next().has_value());
        EXPECT_EQ(r.calls, calls);
        // Comparing with the front of the data is enough because no case produces more than one
        // chunk.
        for (std::size_t i = 0; i < s.chunks.size(); ++i)
            EXPECT_EQ(s.chunks[i].second, data.substr(0, s.chunks[i].second.size()));
    }
}

TEST(DriftStream, FinishRefusesAStreamNotReadToItsEndOrFinishedTwice) {
    const std::string data = random_bytes(3 * MAX_CHUNK, 1);
    io::SliceReader r(data);
    SplitStream stream(r);
    ASSERT_TRUE(stream.next().has_value());
    // Finishing early both reports InvalidInput and ends the stream: afterwards next yields
    // nothing, and a second finish fails as well.
    auto early = stream.finish();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind(), ErrorKind::InvalidInput);
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_FALSE(stream.finish().has_value());
}

#ifndef NDEBUG
// Built only when assertions are compiled in. The loop drains the stream, which then leaves scope
// without finish after a read failure; the empty pattern accepts whatever message the dying child
// process prints.
TEST(DriftStreamDeathTest, DroppingAFailedStreamWithoutFinishingAsserts) {
    const std::string data = random_bytes(100'000, 1);
    EXPECT_DEATH(
        {
            ScriptedReader r(data, {65536});
            r.fail_after(70'000, ErrorKind::Other, 1);
            SplitStream stream(r);
            while (stream.next()) {
            }
        },
        "");
}
#endif

TEST(DriftStream, OverAnOpenFileWhichItOwnsAndCloses) {
    vesk::testing::TempDir dir;
    const std::string data = random_bytes(2 * MAX_CHUNK + 1, 42);
    const auto path = dir.write("body.bin", data);
    auto file = io::FdReader::open(path.c_str());
    ASSERT_TRUE(file.has_value());
    // The descriptor number is saved before the reader is moved into the stream, so it can be
    // probed from outside afterwards.
    const int fd = file->fd();
    {
        SplitStream stream = split_stream(std::move(*file));
        EXPECT_EQ(stream.masks(), (Masks{0x3FFFF, 0x3FFF}));
        Split s = split_all(stream);
        ASSERT_TRUE(s.end.has_value());
        EXPECT_EQ(s.lengths(), reference_lengths(data));
        expect_well_formed(s, data);
        // Still open after finish: closing is tied to the stream's destruction at the end of this
        // block.
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    // Probed right after the block, before anything else is opened, since a new descriptor could
    // reuse the number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    auto owned = std::make_unique<io::SliceReader>(data);
    SplitStream from_owned(std::move(owned));
    // Moving the stream must carry the owned reader along, so the target splits the input from its
    // beginning.
    SplitStream moved = std::move(from_owned);
    EXPECT_EQ(split_all(moved).lengths(), reference_lengths(data));
}

// ---- chunk record JSON ----

const std::string D64 = std::string(64, 'a');

TEST(DriftRefJson, TextFormKeepsDeclaredOrderAndLeavesOutAbsentFields) {
    DriftRef plain{.digest = D64, .bytes = 5, .nonce = {}, .plain_bytes = {}, .e2ee = {}, .compressed = {}};
    EXPECT_EQ(plain.to_text(), R"({"digest":")" + D64 + R"(","bytes":5})");

    // Uses the largest 32-bit value for e2ee and a false compressed flag; the flag must still be
    // written, because only an absent field is left out.
    DriftRef full{.digest = D64, .bytes = 5, .nonce = "n", .plain_bytes = 3, .e2ee = 4294967295u, .compressed = false};
    EXPECT_EQ(full.to_text(),
              R"({"digest":")" + D64 + R"(","bytes":5,"nonce":"n","plain_bytes":3,"e2ee":4294967295,"compressed":false})");
    // The value form dumps its keys in alphabetical order, unlike to_text, so the two texts differ
    // while both read back to the same record.
    EXPECT_EQ(json::dump(full.to_value()),
              R"({"bytes":5,"compressed":false,"digest":")" + D64 + R"(","e2ee":4294967295,"nonce":"n","plain_bytes":3})");
    EXPECT_EQ(json::dump(plain.to_value()), R"({"bytes":5,"digest":")" + D64 + R"("})");

    EXPECT_EQ(DriftRef::parse(full.to_text()).value(), full);
    EXPECT_EQ(DriftRef::from_json(full.to_value()).value(), full);
    EXPECT_EQ(DriftRef::from_json(full.to_ordered()).value(), full);
}

TEST(DriftRefJson, Reading) {
    const std::string d = "\"" + D64 + "\"";
    // Null counts as absent for optional fields but is refused for digest, and unknown keys are
    // ignored. The array form needs exactly six elements in declared order. Repeated keys, wrong
    // types, negative numbers, 7.0, and values one past the limit (4294967296 for e2ee,
    // 18446744073709551616 for bytes) are all refused.
    struct Case {
        std::string text;
        bool ok;
        DriftRef want;
    } cases[] = {
        {R"({"digest":)" + d + R"(,"bytes":7})", true, {D64, 7, {}, {}, {}, {}}},
        {R"({"digest":)" + d + R"(,"bytes":7,"nonce":null,"plain_bytes":null,"e2ee":null,"compressed":null})", true,
         {D64, 7, {}, {}, {}, {}}},
        {R"({"digest":)" + d + R"(,"bytes":7,"nonce":"x","plain_bytes":0,"e2ee":0,"compressed":false})", true,
         {D64, 7, "x", 0, 0, false}},
        {R"({"other":[1,2],"digest":)" + d + R"(,"bytes":7})", true, {D64, 7, {}, {}, {}, {}}},
        {"[" + d + R"(,18446744073709551615,"x",1,4294967295,true])", true, {D64, UINT64_MAX, "x", 1, 4294967295u, true}},
        {"[" + d + R"(,7,null,null,null,null])", true, {D64, 7, {}, {}, {}, {}}},
        {R"({"digest":)" + d + R"(,"bytes":7,"e2ee":4294967296})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":7,"bytes":7})", false, {}},
        {R"({"digest":)" + d + "}", false, {}},
        {R"({"bytes":7})", false, {}},
        {R"({"digest":null,"bytes":7})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":-1})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":7.0})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":18446744073709551616})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":"7"})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":7,"compressed":0})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":7,"nonce":5})", false, {}},
        {R"({"digest":)" + d + R"(,"bytes":7,"plain_bytes":-3})", false, {}},
        {"[" + d + ",7,null,null,null]", false, {}},
        {"[" + d + ",7,null,null,null,null,null]", false, {}},
        {R"("digest")", false, {}},
    };
    for (const auto& c : cases) {
        auto got = DriftRef::parse(c.text);
        // Must stop the test on a mismatch, because the lines below read either the value or the
        // error, and only one of them exists.
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        } else {
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << c.text;
        }
    }
}

}  // namespace
}  // namespace vesk::drift
