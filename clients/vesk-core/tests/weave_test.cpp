/*
 * Checks how a Weave, a path with a size and an ordered list of chunk references, is validated,
 * serialized and parsed. Small builders make the inputs, and most tests run them through tables
 * whose rows each carry a name or text that is printed on failure. Validation, key checks and
 * digest collection work on Weaves built in memory, while the JSON tests send them out as text or
 * as value trees and read them back. Parsing and validation are separate steps, so a parsed Weave
 * can still be inconsistent. The last test covers only the writing side of TreeEntry.
 */
#include "weave.h"

#include <gtest/gtest.h>

#include "current.h"

namespace vesk::weave {
namespace {

using drift::DriftRef;

// Both have the 64 hex characters that validate() accepts and differ only in case. That lets one
// test show that either case is valid and another that the two stay distinct when digests are
// collected.
const std::string LOWER = std::string(64, 'a');
const std::string UPPER = std::string(64, 'A');

DriftRef chunk(std::string digest, std::uint64_t bytes) {
    DriftRef d;
    d.digest = std::move(digest);
    d.bytes = bytes;
    return d;
}

// Once plain_bytes is set, validate() counts it towards the Weave size in place of bytes. Two
// chunks storing 10 bytes each with plain lengths 7 and 8 therefore need size 15, not 20.
DriftRef with_plain(std::string digest, std::uint64_t bytes, std::uint64_t plain) {
    DriftRef d = chunk(std::move(digest), bytes);
    d.plain_bytes = plain;
    return d;
}

// The size is taken as given and never derived from the chunks, so rows can build Weaves whose
// totals disagree.
Weave weave_of(std::uint64_t size, std::vector<DriftRef> drifts) {
    return Weave{.path = "a/b.txt", .size = size, .whole = LOWER, .drifts = std::move(drifts)};
}

TEST(WeaveValidate, Table) {
    // Two halves of 2^63 sum to 2^64, which wraps to 0 in 64 bits and would match a size of 0. The
    // row after that one does the same with UINT64_MAX + 6, which wraps to 5. Both must fail, so
    // the sum needs an overflow check and not just a final comparison. UINT64_MAX - 1 plus 1 still
    // fits and must pass.
    const std::uint64_t half = std::uint64_t{1} << 63;
    struct Case {
        const char* name;
        Weave weave;
        std::string_view want;  // empty: valid
    } cases[] = {
        {"empty file", weave_of(0, {}), ""},
        {"one empty chunk", weave_of(0, {chunk(LOWER, 0)}), ""},
        {"size without chunks", weave_of(1, {}), SIZE_MISMATCH},
        {"two chunks add up", weave_of(30, {chunk(LOWER, 10), chunk(LOWER, 20)}), ""},
        {"two chunks fall short", weave_of(31, {chunk(LOWER, 10), chunk(LOWER, 20)}), SIZE_MISMATCH},
        {"plain lengths count", weave_of(15, {with_plain(LOWER, 10, 7), with_plain(LOWER, 10, 8)}), ""},
        {"stored lengths do not", weave_of(20, {with_plain(LOWER, 10, 7), with_plain(LOWER, 10, 8)}), SIZE_MISMATCH},
        {"mixed plain and stored", weave_of(17, {with_plain(LOWER, 10, 7), chunk(LOWER, 10)}), ""},
        {"overflowing sum", weave_of(0, {chunk(LOWER, half), chunk(LOWER, half)}), SIZE_MISMATCH},
        {"overflow wrapping to size", weave_of(5, {chunk(LOWER, UINT64_MAX), chunk(LOWER, 6)}), SIZE_MISMATCH},
        {"largest size", weave_of(UINT64_MAX, {chunk(LOWER, UINT64_MAX - 1), chunk(LOWER, 1)}), ""},
        {"upper-case digest", weave_of(1, {chunk(UPPER, 1)}), ""},
        {"mixed-case digest", weave_of(1, {chunk("0123456789abcdefABCDEF" + std::string(42, '9'), 1)}), ""},
        {"63 characters", weave_of(1, {chunk(std::string(63, 'a'), 1)}), INVALID_DRIFT_DIGEST},
        {"65 characters", weave_of(1, {chunk(std::string(65, 'a'), 1)}), INVALID_DRIFT_DIGEST},
        {"letter g", weave_of(1, {chunk(std::string(63, 'a') + "g", 1)}), INVALID_DRIFT_DIGEST},
        {"empty digest", weave_of(1, {chunk("", 1)}), INVALID_DRIFT_DIGEST},
        {"bad second chunk", weave_of(2, {chunk(LOWER, 1), chunk(std::string(64, ' '), 1)}), INVALID_DRIFT_DIGEST},
        {"both faults: size wins", weave_of(9, {chunk("xyz", 1)}), SIZE_MISMATCH},
    };
    for (const auto& c : cases) {
        auto got = c.weave.validate();
        if (c.want.empty()) {
            // The streamed part runs only when the expectation fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
        } else {
            // ASSERT leaves the test here because the next lines read error(), which needs a
            // failed result.
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().message(), c.want) << c.name;
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << c.name;
        }
    }
}

TEST(WeaveRequireDecryptionKey, AnyEncryptionFieldNeedsAKey) {
    // Builds a two-chunk Weave and lets the callback set one optional field on the second chunk
    // only, so a check that looked at just the first chunk would miss it.
    auto marked = [](auto set) {
        DriftRef d = chunk(LOWER, 4);
        set(d);
        return weave_of(8, {chunk(LOWER, 4), d});
    };
    // Each field gets an empty, zero or false value, so it is the presence of the field that
    // demands a key, not its content. With plain_bytes at 0 the chunks add up to 4 against a size
    // of 8, yet the key error is still the one reported.
    const Weave cases[] = {
        marked([](DriftRef& d) { d.nonce = ""; }),
        marked([](DriftRef& d) { d.plain_bytes = 0; }),
        marked([](DriftRef& d) { d.e2ee = 0; }),
        marked([](DriftRef& d) { d.compressed = false; }),
    };
    for (const auto& w : cases) {
        auto got = w.require_decryption_key(false);
        ASSERT_FALSE(got.has_value()) << w.to_text();
        EXPECT_EQ(got.error().message(), "此文件属于加密空间，需要相应的密钥");
        EXPECT_TRUE(w.require_decryption_key(true).has_value());
    }
    EXPECT_TRUE(weave_of(8, {chunk(LOWER, 4), chunk(LOWER, 4)}).require_decryption_key(false).has_value());
    EXPECT_TRUE(weave_of(0, {}).require_decryption_key(false).has_value());
}

TEST(WeaveCollectDigests, FirstOccurrenceOrderExactTexts) {
    const std::string a(64, '1'), b(64, '2'), c(64, '3');
    const std::vector<Weave> weaves = {
        weave_of(0, {chunk(b, 0), chunk(a, 0), chunk(b, 0)}),
        weave_of(0, {}),
        weave_of(0, {chunk(c, 0), chunk(a, 0), chunk(LOWER, 0), chunk(UPPER, 0)}),
    };
    // The repeats of b and a are dropped across Weaves as well as within one, and the first
    // sighting fixes the position. LOWER and UPPER both remain because digests are compared as
    // exact text, without folding case.
    EXPECT_EQ(collect_digests(weaves), (std::vector<std::string>{b, a, c, LOWER, UPPER}));
    EXPECT_TRUE(collect_digests({}).empty());
}

TEST(WeaveJson, TextFormIsDeclaredOrderValueFormIsByteOrder) {
    DriftRef marked = chunk(UPPER, 3);
    marked.nonce = "n";
    marked.compressed = true;
    const Weave w{.path = "dir/f", .size = 5, .whole = LOWER, .drifts = {chunk(LOWER, 2), marked}};
    // Optional fields that are not set are left out entirely rather than written as null, as the
    // first chunk shows.
    EXPECT_EQ(w.to_text(), R"({"path":"dir/f","size":5,"whole":")" + LOWER + R"(","drifts":[{"digest":")" + LOWER +
                               R"(","bytes":2},{"digest":")" + UPPER + R"(","bytes":3,"nonce":"n","compressed":true}]})");
    // Here keys are sorted at both levels, so bytes comes before digest and drifts before path.
    // Anything comparing serialized text must use the same form on both sides.
    EXPECT_EQ(json::dump(w.to_value()), R"({"drifts":[{"bytes":2,"digest":")" + LOWER +
                                            R"("},{"bytes":3,"compressed":true,"digest":")" + UPPER +
                                            R"(","nonce":"n"}],"path":"dir/f","size":5,"whole":")" + LOWER + R"("})");
    EXPECT_EQ(Weave{}.to_text(), R"({"path":"","size":0,"whole":"","drifts":[]})");

    // Reading does not depend on key order, so all three forms must give back an equal Weave,
    // including which optional fields are set.
    EXPECT_EQ(Weave::parse(w.to_text()).value(), w);
    EXPECT_EQ(Weave::from_json(w.to_value()).value(), w);
    EXPECT_EQ(Weave::from_json(w.to_ordered()).value(), w);
}

TEST(WeaveJson, ValueTextIsTheDumpOfTheValueForm) {
    DriftRef marked = chunk(UPPER, 3);
    marked.nonce = "n";
    marked.e2ee = 7;
    marked.plain_bytes = 9;
    // value_text() has to match the dump byte for byte, so the rows cover places where two writers
    // could differ: empty values, optional fields, quotes, backslashes, control characters,
    // non-ASCII text and the largest 64-bit size.
    const Weave cases[] = {
        Weave{},
        weave_of(4096, {chunk(LOWER, 4096)}),
        Weave{.path = "dir/f", .size = 5, .whole = LOWER, .drifts = {chunk(LOWER, 2), marked, chunk(UPPER, 0)}},
        Weave{.path = "名字/\"引号\\ tab\t\x01\x7f", .size = 18446744073709551615ull, .whole = "", .drifts = {}},
    };
    for (const Weave& w : cases) EXPECT_EQ(w.value_text(), json::dump(w.to_value())) << w.path;
}

TEST(WeaveJson, Reading) {
    const std::string d = R"({"digest":")" + LOWER + R"(","bytes":2})";
    const Weave one{.path = "p", .size = 2, .whole = "w", .drifts = {chunk(LOWER, 2)}};
    struct Case {
        std::string text;
        bool ok;
        Weave want;
    } cases[] = {
        {R"({"path":"p","size":2,"whole":"w","drifts":[)" + d + "]}", true, one},
        {R"({"drifts":[)" + d + R"(],"whole":"w","size":2,"path":"p","extra":{"x":1}})", true, one},
        {R"(["p",2,"w",[)" + d + "]]", true, one},
        {R"(["p",2,"w",[["aa",1,null,null,null,null]]])", true,
         Weave{.path = "p", .size = 2, .whole = "w", .drifts = {chunk("aa", 1)}}},
        // Reading does not validate.
        {R"({"path":"p","size":99,"whole":"w","drifts":[{"digest":"zz","bytes":2}]})", true,
         Weave{.path = "p", .size = 99, .whole = "w", .drifts = {chunk("zz", 2)}}},
        {R"({"path":"p","path":"q","size":2,"whole":"w","drifts":[]})", false, {}},
        {R"({"size":2,"whole":"w","drifts":[]})", false, {}},
        {R"({"path":"p","whole":"w","drifts":[]})", false, {}},
        {R"({"path":"p","size":2,"drifts":[]})", false, {}},
        {R"({"path":"p","size":2,"whole":"w"})", false, {}},
        {R"({"path":"p","size":2,"whole":"w","drifts":null})", false, {}},
        {R"({"path":"p","size":2,"whole":"w","drifts":{}})", false, {}},
        {R"({"path":"p","size":-2,"whole":"w","drifts":[]})", false, {}},
        {R"({"path":1,"size":2,"whole":"w","drifts":[]})", false, {}},
        {R"({"path":"p","size":2,"whole":"w","drifts":[{"digest":"aa"}]})", false, {}},
        {R"({"path":"p","size":2,"whole":"w","drifts":[{"digest":"aa","bytes":1,"e2ee":4294967296}]})", false, {}},
        {R"(["p",2,"w"])", false, {}},
        {R"(["p",2,"w",[],1])", false, {}},
        {R"("p")", false, {}},
        {R"({"path":"p",)", false, {}},
    };
    for (const auto& c : cases) {
        auto got = Weave::parse(c.text);
        // Must stop on a mismatch, since the branches below read either the value or the error.
        // Rows with ok set to false leave want empty because it is not looked at.
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        } else {
            // Malformed JSON, such as the truncated last row, gives the same error kind as
            // well-formed JSON of the wrong shape.
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << c.text;
        }
    }
}

TEST(TreeEntryJson, KeysInByteOrderNullDigestForDirectories) {
    using current::EntryKind;
    using current::TreeEntry;
    // An unset digest is written as an explicit null, unlike the optional chunk fields, which
    // disappear. The negative time must keep its sign.
    const TreeEntry dir{.path = "docs", .weave_digest = {}, .mtime_ns = -1'500'000'000, .size = 0, .kind = EntryKind::Dir};
    EXPECT_EQ(json::dump(dir.to_value()),
              R"({"kind":"Dir","mtime_ns":-1500000000,"path":"docs","size":0,"weave_digest":null})");
    // Both limits lie far above 2^53, so passing through a double would change their digits. The
    // size also exceeds INT64_MAX and has to be written as unsigned.
    const TreeEntry file{.path = "docs/a.txt",
                         .weave_digest = LOWER,
                         .mtime_ns = INT64_MAX,
                         .size = UINT64_MAX,
                         .kind = EntryKind::File};
    EXPECT_EQ(json::dump(file.to_value()), R"({"kind":"File","mtime_ns":9223372036854775807,"path":"docs/a.txt",)"
                                           R"("size":18446744073709551615,"weave_digest":")" +
                                               LOWER + R"("})");
    const TreeEntry oldest{.path = "x", .weave_digest = {}, .mtime_ns = INT64_MIN, .size = 0, .kind = EntryKind::File};
    // Reads the number back from the value tree instead of comparing text, to show that the lowest
    // signed value is held exactly.
    EXPECT_EQ(oldest.to_value()["mtime_ns"].get<std::int64_t>(), INT64_MIN);
}

}  // namespace
}  // namespace vesk::weave
