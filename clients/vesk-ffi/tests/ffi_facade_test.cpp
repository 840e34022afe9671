// The facade's side of the boundary, linked statically: the value codec against byte tables, the
// error mapping, the reading of channel objects, the live-handle registry of checked builds and
// the checks a folder job makes before it reaches the service.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffers.h"
#include "channels.h"
#include "codec.h"
#include "error.h"
#include "folder_job.h"
#include "mobile.h"
#include "call.h"
#include "idl_layout.h"
#include "transfer.h"

namespace vesk_ffi {
namespace {

using namespace std::string_literals;

// The shifts put the most significant byte first and each cast to char keeps only the low eight
// bits, so 258 becomes 00 00 01 02.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The high word goes first, so the two halves join into one big-endian value: be64(5) is seven
// zero bytes and then 05.
std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }
// The prefix counts bytes, not characters: "名" is three bytes in UTF-8, so its length reads 00 00
// 00 03.
std::string str(const std::string& s) { return be32(std::uint32_t(s.size())) + s; }

// The bytes of an encoded value; the buffer is released.
template <class T>
std::string bytes_of(const T& value) {
    // The bytes are copied with an explicit length, so zero bytes survive, and the copy is made
    // before the release because the data must not be read after it.
    ByteBuffer b = encode(value);
    std::string out(reinterpret_cast<const char*>(b.data), b.len);
    release_buffer(b);
    return out;
}

// The expected bytes are put together by hand from be32, be64 and str, so the encoder is not
// measured against itself. PostureSnapshot gets the numbers 1 to 8, so two swapped number fields
// would show.
TEST(Codec, EncodesEveryRecordFieldByFieldInWireOrder) {
    struct Row {
        const char* what;
        std::string got;
        std::string want;
    };
    // An empty DirEntry is three string lengths of 4 bytes plus two 8-byte numbers, 12 + 16 = 28;
    // two of them in a list add the 4-byte count to 56. An mtime of -1 is eight ff bytes, a flag
    // is one byte, and an error is its variant number followed by its text. Literals holding a
    // zero byte need the s suffix, or they would end at that byte.
    const std::vector<Row> rows = {
        {"empty DirEntry is 28 bytes", bytes_of(DirEntry{}), std::string(28, '\0')},
        {"DirEntry", bytes_of(DirEntry{"a/b.txt", "file", 5, "dd", -1}),
         str("a/b.txt") + str("file") + be64(5) + str("dd") + std::string(8, '\xff')},
        {"SyncStatus", bytes_of(SyncStatus{"c", "", 3, 2, {".vesk/", "*.tmp"}}),
         str("c") + str("") + be32(3) + be32(2) + be32(2) + str(".vesk/") + str("*.tmp")},
        {"PostureSnapshot", bytes_of(PostureSnapshot{1, 2, 3, 4, 5, 6, 7, 8, "low", {}, "eu", true}),
         be32(1) + be64(2) + be64(3) + be32(4) + be32(5) + be32(6) + be32(7) + be32(8) + str("low") + be32(0) +
             str("eu") + "\x01"s},
        {"ReplicaHealth", bytes_of(ReplicaHealth{"c", 9, true, false, true, {"single_copy"}}),
         str("c") + be32(9) + "\x01\x00\x01"s + be32(1) + str("single_copy")},
        {"TrashEntry", bytes_of(TrashEntry{"0123", "名", 10, 1700000000, 2}),
         str("0123") + str("名") + be64(10) + be64(1700000000) + be32(2)},
        {"UploadOutcome", bytes_of(UploadOutcome{"w", "cur", 4}), str("w") + str("cur") + be32(4)},
        {"list of DirEntry", bytes_of(std::vector<DirEntry>{{}, {}}), be32(2) + std::string(56, '\0')},
        {"list of TrashEntry", bytes_of(std::vector<TrashEntry>{}), be32(0)},
        {"list of strings", bytes_of(std::vector<std::string>{"", "x"}), be32(2) + be32(0) + str("x")},
        {"error InvalidConfig", bytes_of(VeskFfiError{VeskFfiError::Kind::InvalidConfig, "坏"}), be32(1) + str("坏")},
        {"error Io", bytes_of(VeskFfiError{VeskFfiError::Kind::Io, ""}), be32(6) + be32(0)},
    };
    // The rows were encoded while the table was built, so this loop only compares, and EXPECT lets
    // it go on to report each row that differs.
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;

    // The count includes the zero byte, giving 00 00 00 02 00 01.
    ByteBuffer bytes = encode_bytes("\x00\x01"s);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data), bytes.len), be32(2) + "\x00\x01"s);
    release_buffer(bytes);
    // An empty list still writes its count, so the buffer holds four bytes and has to be released
    // like any other.
    ByteBuffer empty = encode(std::vector<std::string>{});
    EXPECT_EQ(empty.len, 4u);
    release_buffer(empty);
}

// Each string field holds its own field name, and numbers and flags come from n and f applied to
// the name. Two string fields swapped in the codec but not in the interface description therefore
// give different bytes. A field added to a record has to be added here as well, or its comparison
// fails.
TEST(Codec, LayoutsFollowTheInterfaceDescription) {
    const auto records = idl_layout::read_records(VESK_FFI_IDL);
    auto n = idl_layout::number;
    auto f = idl_layout::flag;
    auto probe = [&](const char* record) { return idl_layout::probe_bytes(records, record); };
    EXPECT_EQ(bytes_of(DirEntry{"path", "kind", n("size"), "weave_digest", n("mtime_ns")}), probe("DirEntry"));
    EXPECT_EQ(bytes_of(SyncStatus{"channel", "current_id", n("entry_count"), n("file_count"), {"exclusion_rules"}}),
              probe("SyncStatus"));
    EXPECT_EQ(bytes_of(PostureSnapshot{n("score"), n("files"), n("drifts"), n("channels"), n("replica_count"),
                                       n("verified_replicas"), n("byos_nodes"), n("encrypted_channels"), "risk_level",
                                       {"risk_flags"}, "region", f("estimated")}),
              probe("PostureSnapshot"));
    EXPECT_EQ(bytes_of(ReplicaHealth{"channel", n("unique_drifts"), f("local_copy"), f("cloud_copy"), f("estimated"),
                                     {"risk_flags"}}),
              probe("ReplicaHealth"));
    EXPECT_EQ(bytes_of(TrashEntry{"id", "name", n("size"), n("deleted_at"), n("version_count")}), probe("TrashEntry"));
    EXPECT_EQ(bytes_of(UploadOutcome{"weave_digest", "current_id", n("uploaded_drifts")}), probe("UploadOutcome"));
    // The configuration is checked in the other direction: the probe supplies the bytes and the
    // decoder must put each name back into the field that bears it. Both optionals are present in
    // the probe.
    auto config = decode_config(probe("VeskConfig"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, (VeskConfig{"server", "user", "app_password", "channel", "local_root", "crypto_key", "crypto_salt"}));
}

// These are the five mandatory strings of a configuration; the tail carries the two optionals, so
// a test can vary the tag bytes alone.
std::string config_bytes(const std::string& tail) {
    return str("https://h") + str("u") + str("pw") + str("ch") + str("/state") + tail;
}

TEST(Codec, DecodesConfigWithAbsentAndPresentOptionals) {
    // Each zero byte is the tag of an absent optional, first the key and then the salt.
    auto plain = decode_config(config_bytes("\x00\x00"s));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (VeskConfig{"https://h", "u", "pw", "ch", "/state", std::nullopt, std::nullopt}));

    // A present but empty key still counts as present.
    auto keyed = decode_config(config_bytes("\x01"s + be32(0) + "\x01"s + str("salt")));
    ASSERT_TRUE(keyed) << keyed.error();
    // The empty key must not collapse into an absent one: FolderSyncJob::run and
    // VeskMobile::create both refuse a configuration by the key's presence, even when it is empty.
    EXPECT_EQ(keyed->crypto_key, std::optional<std::string>(""));
    EXPECT_EQ(keyed->crypto_salt, std::optional<std::string>("salt"));
}

// Decoding goes front to back and stops at the first fault. The input "a\xff" also lacks the
// fields after it, yet the UTF-8 fault of its first string is what gets reported.
TEST(Codec, DecodeFailuresNameTheFirstFault) {
    struct Row {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // A complete first field moves the next fault into the length of the second one.
    const std::string server = str("https://h");
    // The counts are bytes left against bytes wanted: be32(5) + "abc" has 3 left after the length
    // and needs 5. The length 0x80000000 is one above the largest signed 32-bit value and is
    // refused for its range before the remaining bytes are considered. With three zero bytes as
    // tail, two are read as tags and one is left over, hence count 1.
    const std::vector<Row> rows = {
        {"empty buffer", "", "not enough bytes remaining in buffer (0 < 4)"},
        {"ends inside the length of user", server + "\x00\x00"s, "not enough bytes remaining in buffer (2 < 4)"},
        {"string shorter than its length", be32(5) + "abc", "not enough bytes remaining in buffer (3 < 5)"},
        {"length with the sign bit", be32(0x80000000u), "out of range integral type conversion attempted"},
        {"missing tag", config_bytes(""), "not enough bytes remaining in buffer (0 < 1)"},
        {"tag 2", config_bytes("\x02\x00"s), "unexpected tag byte for Option"},
        {"one byte too many", config_bytes("\x00\x00\x00"s), "junk data left in buffer after lifting (count: 1)"},
        {"invalid UTF-8", str("a\xff"), "invalid utf-8 sequence of 1 bytes from index 1"},
        {"UTF-8 cut short", str("ab\xe5\x90"), "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& r : rows) {
        auto decoded = decode_config(r.bytes);
        // ASSERT ends the test when a row decodes, because there would be no error to read on the
        // next line.
        ASSERT_FALSE(decoded) << r.what;
        EXPECT_EQ(decoded.error(), r.text) << r.what;
    }
}

// An index is a byte offset, and the count covers the bytes that still formed a possible beginning
// of a character. In e5 90 x that is two; in e0 80 80 it is one, because 80 may not follow e0.
// "Incomplete" is kept for input that ends inside a beginning that was valid so far.
TEST(Codec, Utf8FaultsCountTheMaximalInvalidSequence) {
    struct Row {
        std::string bytes;
        std::optional<std::string> fault;
    };
    // No fault means valid text, the empty string included. A hex escape swallows all hex digits
    // after it, so the letter following an escape must not be one of a to f; x is used here.
    const std::vector<Row> rows = {
        {"", std::nullopt},
        {"plain 同步 \xf0\x9f\x98\x80", std::nullopt},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},              // overlong lead
        {"ab\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},        // overlong 3-byte
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // surrogate
        {"\xe5\x90x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"x\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // above U+10FFFF
        {"ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
    };
    // PrintToString escapes the bytes, which keeps a failure message readable although the input
    // is not valid text.
    for (const auto& r : rows) EXPECT_EQ(utf8_fault(r.bytes), r.fault) << testing::PrintToString(r.bytes);
}

// The largest count is 2147483647, one below the value that throws. The 4 bytes at the end belong
// to the accepted count alone, so the refused one wrote nothing. Only the number is written, so no
// data of that size is needed.
TEST(Codec, LengthsAbove31BitsAreInternalFailures) {
    Writer w;
    EXPECT_THROW(w.put_count(std::size_t(2147483648u)), InternalFailure);
    w.put_count(2147483647u);
    ByteBuffer b = w.finish();
    EXPECT_EQ(b.len, 4u);
    release_buffer(b);
}

// Statuses 401 and 403 become NotAuthenticated and 404 becomes NotFound, while 402 and 500 stay
// Protocol. An engine error that did not come from the transfer client ends up as Protocol too.
TEST(MapTransfer, FollowsTheProtocolClientsErrorKind) {
    using vesk::transfer::TransferError;
    using K = VeskFfiError::Kind;
    struct Row {
        vesk::Error error;
        K kind;
    };
    const std::vector<Row> rows = {
        {TransferError::transport("refused"), K::Network},
        {TransferError::status(401, "no"), K::NotAuthenticated},
        {TransferError::status(403, "no"), K::NotAuthenticated},
        {TransferError::status(404, "gone"), K::NotFound},
        {TransferError::status(402, "pay"), K::Protocol},
        {TransferError::status(500, "boom"), K::Protocol},
        {TransferError::io(vesk::Error(vesk::ErrorKind::Other, "too large")), K::Io},
        {TransferError::json(vesk::Error(vesk::ErrorKind::InvalidData, "bad")), K::Protocol},
        {TransferError::protocol("broken"), K::Protocol},
        {vesk::Error(vesk::ErrorKind::Other, "plain engine error"), K::Protocol},
    };
    for (const auto& r : rows) {
        VeskFfiError mapped = map_transfer(r.error);
        EXPECT_EQ(mapped.kind, r.kind) << r.error.debug();
        EXPECT_EQ(mapped.detail, r.error.message());
    }
    // The loop compares the detail with the error's own message; this line pins the actual
    // wording, status and server text included.
    EXPECT_EQ(map_transfer(TransferError::status(404, "gone")).detail, "Vesk 服务端返回 HTTP 404：gone");
}

TEST(Channels, IdsAndThePlainPersonalSpace) {
    using vesk::json::Value;
    struct IdRow {
        Value channel;
        std::optional<std::string> id;
    };
    // A non-empty string is taken as it stands and a non-negative integer as its decimal text, so
    // 0 is an id. An empty string, a negative or fractional number, null and a missing member all
    // mean no id.
    const std::vector<IdRow> ids = {
        {Value::parse(R"({"id":"abc"})"), "abc"},
        {Value::parse(R"({"id":42})"), "42"},
        {Value::parse(R"({"id":0})"), "0"},
        {Value::parse(R"({"id":""})"), std::nullopt},
        {Value::parse(R"({"id":-1})"), std::nullopt},
        {Value::parse(R"({"id":1.5})"), std::nullopt},
        {Value::parse(R"({"id":null})"), std::nullopt},
        {Value::parse(R"({})"), std::nullopt},
    };
    for (const auto& r : ids) EXPECT_EQ(channel_id(r.channel), r.id) << r.channel.dump();

    struct ConfirmRow {
        const char* json;
        std::optional<std::string> id;
        std::string detail;
    };
    // To be accepted a channel needs the path ".", an explicit false for encrypted, and a kdfSalt
    // that is absent or null. A missing encrypted is refused, and so is an empty salt. The last
    // row passes these conditions and fails only for its id.
    const std::vector<ConfirmRow> confirms = {
        {R"({"id":"p","cloud_path":".","encrypted":false})", "p", ""},
        {R"({"id":7,"cloud_path":".","encrypted":false,"kdfSalt":null})", "7", ""},
        {R"({"id":"p","cloud_path":".","encrypted":true})", std::nullopt, std::string(NOT_PERSONAL)},
        {R"({"id":"p","cloud_path":"."})", std::nullopt, std::string(NOT_PERSONAL)},
        {R"({"id":"p","cloud_path":".","encrypted":false,"kdfSalt":""})", std::nullopt, std::string(NOT_PERSONAL)},
        {R"({"id":"p","cloud_path":"docs","encrypted":false})", std::nullopt, std::string(NOT_PERSONAL)},
        {R"({"id":"","cloud_path":".","encrypted":false})", std::nullopt, std::string(NO_CHANNEL_ID)},
    };
    for (const auto& r : confirms) {
        auto got = confirm_personal_folder(Value::parse(r.json));
        if (r.id) {
            ASSERT_TRUE(got) << r.json;
            EXPECT_EQ(*got, *r.id);
        } else {
            ASSERT_FALSE(got) << r.json;
            EXPECT_EQ(got.error().detail, r.detail) << r.json;
            // A channel without a usable id is a Protocol failure; one that is not the plain
            // personal space is InvalidConfig.
            EXPECT_EQ(got.error().kind, r.detail == NO_CHANNEL_ID ? VeskFfiError::Kind::Protocol
                                                                  : VeskFfiError::Kind::InvalidConfig);
        }
    }
}

// Counts destructions through a pointer to the test's own variable, which must outlive the object.
struct Probe {
    int* destroyed;
    Probe(int* d) : destroyed(d) {}
    // The source gives up its pointer, so the temporary handed to make_handle dies without being
    // counted. Otherwise the test would see a destruction while the handle is still live.
    Probe(Probe&& o) noexcept : destroyed(o.destroyed) { o.destroyed = nullptr; }
    ~Probe() {
        if (destroyed) ++*destroyed;
    }
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed around it. The name turns up in the refusal text checked below.
template <>
inline constexpr std::string_view handle_type_name<Probe> = "Probe";

namespace {

// The references go 1 with make_handle, 2 with clone_handle, 1 after the HandleRef and 0 with
// free_handle. Cloning returns the same number, and the object is destroyed only at the last step.
TEST(Handles, CountedReferencesAndTheLiveRegistry) {
    int destroyed = 0;
    std::uint64_t h = make_handle(Probe(&destroyed));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(clone_handle<Probe>(h), h);
    { HandleRef<Probe> call(h); }  // a method call consumes one reference
    EXPECT_EQ(destroyed, 0);
    free_handle<Probe>(h);
    EXPECT_EQ(destroyed, 1);

    // Once gone, or never made, or of another type: refused, nothing touched.
    EXPECT_THROW(free_handle<Probe>(h), InternalFailure);
    EXPECT_THROW(clone_handle<Probe>(h), InternalFailure);
    EXPECT_THROW(HandleRef<Probe>{12345}, InternalFailure);
    std::uint64_t job = make_handle(FolderSyncJob());
    // The exception is caught by hand because EXPECT_THROW would not look at its text.
    try {
        HandleRef<Probe> wrong(job);
        ADD_FAILURE() << "a FolderSyncJob handle was taken as a Probe";
    } catch (const InternalFailure& e) {
        EXPECT_NE(std::string(e.what()).find("is not a live Probe handle"), std::string::npos) << e.what();
    }
    // The refused HandleRef consumed no reference, so the job still has its one and this call has
    // to succeed.
    free_handle<FolderSyncJob>(job);
}

TEST(FolderSyncJobChecks, RefusedBeforeAnyRequest) {
    // The server address leads nowhere: these refusals must come before any request.
    VeskConfig config{"http://127.0.0.1:9", "u", "pw", "ch", "/nonexistent", std::string(), std::nullopt};
    FolderSyncJob job;
    // The key is present but empty, which is enough for the refusal. The folder does not exist
    // either, so the expected error also shows that the key is checked first.
    auto keyed = job.run(config, "/nonexistent", "1:2");
    ASSERT_FALSE(keyed);
    EXPECT_EQ(keyed.error(), VeskFfiError::invalid_config(std::string(ENCRYPTED_REFUSED)));

    // With the key gone the encryption check no longer applies, and the expected text shows that
    // the cancel flag is looked at before the missing folder.
    config.crypto_key.reset();
    job.cancel();
    auto cancelled = job.run(config, "/nonexistent", "1:2");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), VeskFfiError::protocol(std::string(JOB_CANCELLED)));
}

TEST(MobileState, AFailureInsideTheLockPoisonsItForGood) {
    PoisonableMutex<int> lock;
    EXPECT_EQ(lock.with([](int& v) { return ++v; }), Outcome<int>(1));
    // The exception passes through to the caller unchanged and leaves the lock poisoned. The
    // return type is spelled out because a body that only throws would be deduced as void.
    EXPECT_THROW(lock.with([](int&) -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    EXPECT_TRUE(lock.poisoned());
    // Two rounds show that a refused call does not clear the poison. The refusal comes back as a
    // value, not as an exception.
    for (int i = 0; i < 2; ++i) {
        auto refused = lock.with([](int& v) { return v; });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), VeskFfiError::protocol("poisoned lock: another task failed inside"));
    }
}

TEST(MobileReading, DirectChildrenOfAFolder) {
    // The parameters are JSON values, so a row can carry a wrong type or an oversized number.
    auto entry = [](nlohmann::json path, nlohmann::json kind, nlohmann::json size = 1, nlohmann::json mtime = 5) {
        return nlohmann::json{{"path", path}, {"kind", kind}, {"size", size}, {"weave_digest", "w"}, {"mtime_ns", mtime}};
    };
    // The folder "a" exists only through the two deeper paths, whereas "x" is listed and also has
    // a child. The entry whose path is the number 7 must appear in no result.
    nlohmann::json entries = {entry("e.txt", "file"), entry("a/b/c.txt", "file"), entry("a/d.txt", "file"),
                              entry("x", "dir", 0, 9), entry("x/y", nlohmann::json(), -1, 18446744073709551615ull),
                              entry(7, "file"), entry("ab", "", 2, -4)};
    // Each child is flattened to path, kind, size and mtime, so a comparison covers the order as
    // well. Results come in path order although the input starts with e.txt, and "a" appears once
    // despite two entries beneath it.
    auto children = [&](std::string_view folder) {
        std::vector<std::string> out;
        for (const auto& e : direct_children(entries, folder))
            out.push_back(e.path + "|" + e.kind + "|" + std::to_string(e.size) + "|" + std::to_string(e.mtime_ns));
        return out;
    };
    using V = std::vector<std::string>;
    // A folder implied by deeper entries is a bare "dir"; one that is also listed keeps its entry.
    EXPECT_EQ(children(""), (V{"a|dir|0|0", "ab||2|-4", "e.txt|file|1|5", "x|dir|0|9"}));
    // Slashes around the folder are ignored, so "//a/" reads as "a". The entry "ab" shares the
    // letter but is no child, because whole path segments count.
    EXPECT_EQ(children("//a/"), (V{"a/b|dir|0|0", "a/d.txt|file|1|5"}));
    // A kind that is not a string reads as "file"; a negative size and an mtime beyond 64 signed bits as 0.
    EXPECT_EQ(children("x"), (V{"x/y|file|0|0"}));
    // A file has no children, and a listing that is not an array gives an empty result instead of
    // a failure.
    EXPECT_TRUE(children("e.txt").empty());
    EXPECT_TRUE(direct_children(nlohmann::json::object(), "").empty());
}

TEST(MobileReading, TrashItemsTextsAndRemotePaths) {
    // The result is dereferenced unchecked, so this helper needs an item that has an id.
    auto deleted = [](nlohmann::json at) { return trash_entry({{"id", "i"}, {"deletedAt", at}})->deleted_at; };
    // Numbers outside the 64-bit range are clamped to its ends, fractions are cut towards zero,
    // and a number written as text is not parsed but reads as 0.
    EXPECT_EQ(deleted(-1e30), INT64_MIN);
    EXPECT_EQ(deleted(1e30), INT64_MAX);
    EXPECT_EQ(deleted(-2.9), -2);
    EXPECT_EQ(deleted("12"), 0);
    // Without an id there is no entry at all, whereas a bad time only falls back to 0.
    EXPECT_FALSE(trash_entry({{"id", nullptr}}));

    // Trimming covers Unicode spaces such as U+3000 and U+00A0, and leaves inner spaces and bytes
    // that are not valid UTF-8 alone.
    EXPECT_EQ(trim_text("\u3000 x y\t\r"), "x y");
    EXPECT_EQ(trim_text(" \xff "), "\xff");
    EXPECT_EQ(trim_text("\u00a0"), "");

    // The path is judged segment by segment: "..a" and "b.." are ordinary names, while a segment
    // that is exactly "." or ".." is refused. A leading, trailing or doubled slash makes an empty
    // segment and is refused too.
    for (std::string_view good : {"a", "a/b.txt", "中文/名.txt", "..a/b.."}) EXPECT_TRUE(safe_remote_path(good)) << good;
    for (std::string_view bad : {"", ".", "..", "/a", "a/", "a//b", "./a", "a/./b", "a/../b"})
        EXPECT_FALSE(safe_remote_path(bad)) << bad;

    // A folder that cannot be read still yields the built-in rule.
    EXPECT_EQ(read_rules_at("/nonexistent"), std::vector<std::string>{".vesk/"});
}

TEST(MobileChecks, ConfigurationRefusedBeforeAnyRequest) {
    // The .invalid domain is reserved and does not resolve, so the success below shows that create
    // needs no reachable server. It also accepts spaces around the user and an empty local_root.
    VeskConfig config{"https://x.invalid", " user ", "pw", "ch", "", std::nullopt, std::nullopt};
    EXPECT_TRUE(VeskMobile::create(config));
    // The blank password goes into a copy, so the key check below starts from a valid
    // configuration and each refusal has one cause.
    auto blank = config;
    blank.app_password = " \n";
    EXPECT_EQ(VeskMobile::create(blank).error(), VeskFfiError::invalid_config("app_password 不能为空"));
    config.crypto_key = "";
    EXPECT_EQ(VeskMobile::create(config).error(), VeskFfiError::invalid_config(std::string(MOBILE_ENCRYPTED_REFUSED)));
}

}  // namespace
}  // namespace vesk_ffi
