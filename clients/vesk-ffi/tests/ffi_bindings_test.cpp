// The bindings' own checks, through fake tables of exports: converters against wire bytes,
// value equality and hashing, every status code, the proxies' clone-before-call rule, and the
// fatal paths (compatibility mismatch, code 3, failing non-throwing calls) as death tests.
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "idl_layout.h"
#include "veskffi_internal.h"

namespace veskffi {
namespace {

using namespace std::string_literals;


// Big-endian, as the wire has it: 258 gives the bytes 00 00 01 02. Each cast keeps only the low
// eight bits of the shifted value.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The prefix counts bytes, not characters: "id" becomes 00 00 00 02 followed by the two letters,
// and a Chinese character in UTF-8 counts as three.
std::string str(const std::string& s) { return be32(std::uint32_t(s.size())) + s; }

// Lifting gives its buffer back through buffer_free, so test bytes have to be put in a buffer of
// the engine's making; a pointer into a std::string would not do.
ByteBuffer engineBuffer(const std::string& bytes) {
    return bufferFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string bytesOf(const Writer& w) { return std::string(w.begin(), w.end()); }

// ---- a recording fake over the real buffer functions ----

struct Calls {
    // Raised only by countingFree, that is, by releases the bindings make through the installed
    // table. Arguments the fakes consume go straight to the linked function and are not counted.
    int frees = 0;
    int clones = 0;
    // Raised by the fakes of run, status and readFileChunk, but not by cancel.
    int runs = 0;
    // Object references given back, of either proxy type; buffers are counted in frees.
    int releases = 0;
    // The free fakes append here as well, so a test that wants the method calls alone has to
    // compare before the proxy goes out of scope.
    std::vector<std::uint64_t> handles;  // handles the methods were given
    // Stays in force until a test sets it again or SetUp resets it, and the VeskMobile constructor
    // reports it too.
    std::int8_t code = 0;                // what the next method reports
    // Sent as they stand: an encoded error for code 1, plain text for code 2. Empty means a null
    // error buffer.
    std::string errorBytes;
};
// Global because the fakes are lambdas without captures and have no other way to reach the test's
// state.
Calls calls;

void countingFree(ByteBuffer b, CallStatus* s) {
    ++calls.frees;
    // Counts first, then really releases, so a double free or a leak in the bindings still meets
    // the real allocator.
    linkedExportTable().buffer_free(b, s);
}

void report(CallStatus* s) {
    // Success leaves the status alone, as the engine does.
    if (calls.code == 0) return;
    s->code = calls.code;
    // A fresh buffer for each report, since whoever reads the status also releases its error
    // buffer.
    s->error_buf = calls.errorBytes.empty() ? ByteBuffer{0, 0, nullptr} : engineBuffer(calls.errorBytes);
}

ExportTable fakeTable() {
    // Starts from the linked table, so the contract version and checksums are genuine and the
    // compatibility check passes. Entries not replaced below still reach the engine.
    ExportTable t = linkedExportTable();
    t.buffer_free = countingFree;
    // A made-up number, different from the 88 of the VeskMobile fake, so a handle given to the
    // wrong type would show. No such object exists, hence clone and free are faked along with it.
    t.constructor_foldersyncjob_new = [](CallStatus*) -> std::uint64_t { return 77; };
    t.clone_foldersyncjob = [](std::uint64_t h, CallStatus*) -> std::uint64_t {
        ++calls.clones;
        // The same number comes back, as from the engine: a clone is one more reference and not a
        // new handle.
        return h;
    };
    t.free_foldersyncjob = [](std::uint64_t h, CallStatus*) {
        ++calls.releases;
        calls.handles.push_back(h);
    };
    t.method_foldersyncjob_run = [](std::uint64_t h, ByteBuffer c, ByteBuffer l, ByteBuffer i, CallStatus* s) {
        ++calls.runs;
        calls.handles.push_back(h);
        // Freed through the linked table to keep calls.frees for the bindings' own releases.
        for (ByteBuffer b : {c, l, i}) linkedExportTable().buffer_free(b, s);  // the export consumes them
        report(s);
    };
    t.method_foldersyncjob_cancel = [](std::uint64_t h, CallStatus* s) {
        calls.handles.push_back(h);
        report(s);
    };
    t.constructor_veskmobile_new = [](ByteBuffer c, CallStatus* s) -> std::uint64_t {
        // The configuration is consumed even when the constructor goes on to report a failure.
        linkedExportTable().buffer_free(c, s);
        report(s);
        // A failed constructor gives handle 0, which the proxy must not release.
        return calls.code == 0 ? 88 : 0;
    };
    t.clone_veskmobile = [](std::uint64_t h, CallStatus*) -> std::uint64_t {
        ++calls.clones;
        return h;
    };
    t.free_veskmobile = [](std::uint64_t h, CallStatus*) {
        ++calls.releases;
        calls.handles.push_back(h);
    };
    t.method_veskmobile_status = [](std::uint64_t h, CallStatus* s) {
        ++calls.runs;
        calls.handles.push_back(h);
        report(s);
        // A SyncStatus spelled out by hand: channel "c", current id "id", 3 entries, 1 file, then
        // a list of one rule. On failure the result is the null buffer and only the status means
        // anything.
        return calls.code == 0 ? engineBuffer(str("c") + str("id") + be32(3) + be32(1) + be32(1) + str(".vesk/"))
                               : ByteBuffer{0, 0, nullptr};
    };
    t.method_veskmobile_read_file_chunk = [](std::uint64_t h, ByteBuffer p, std::uint64_t offset, std::uint64_t length,
                                             CallStatus* s) {
        ++calls.runs;
        calls.handles.push_back(h);
        linkedExportTable().buffer_free(p, s);
        // Echoes offset and length as the two bytes of the chunk, so swapped arguments would show:
        // 7 and 9 must come back as {7, 9}. Only values up to 255 survive the cast.
        return engineBuffer(be32(2) + std::string{char(offset), char(length)});
    };
    return t;
}

// Gives each test zeroed counters and the fake table. The table is a member, so it exists until
// TearDown has installed the linked one again and later tests cannot run into the fakes.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override {
        calls = Calls{};
        table_ = fakeTable();
        installExportTable(table_);
    }
    void TearDown() override { installExportTable(linkedExportTable()); }
    ExportTable table_{};
};

// The expected bytes are built by hand, because a write and a lift that share the same mistake
// would agree with each other.
TEST_F(Bindings, RecordsMatchTheWireBytes) {
    Writer plain;
    FfiConverterTypeVeskConfig::write(VeskConfig{"s", "u", "p", "c", "/r", std::nullopt, std::nullopt}, plain);
    // An absent optional is a single zero byte. The s suffix is needed: without it the literal
    // would end at its first zero and add nothing.
    EXPECT_EQ(bytesOf(plain), str("s") + str("u") + str("p") + str("c") + str("/r") + "\x00\x00"s);
    Writer keyed;
    FfiConverterTypeVeskConfig::write(VeskConfig{"", "", "", "", "", "k", ""}, keyed);
    // Five empty strings make 5 x 4 = 20 zero bytes. Then come a present "k" and a present but
    // empty salt, which is tag 1 with length 0 and so differs from an absent one.
    EXPECT_EQ(bytesOf(keyed), std::string(20, '\0') + "\x01"s + str("k") + "\x01"s + be32(0));

    // An all-zero DirEntry takes 28 bytes: three string lengths of 4 and two 64-bit numbers of 8.
    EXPECT_EQ(FfiConverterSequenceTypeDirEntry::lift(engineBuffer(be32(1) + std::string(28, '\0'))),
              std::vector<DirEntry>{DirEntry{}});
    // The numbers are eight bytes each: seven zeros and 05 make 5, and seven ff with fe make -2,
    // which shows that the deletion time is read as signed.
    EXPECT_EQ(FfiConverterTypeTrashEntry::lift(engineBuffer(str("i") + str("n") + std::string(7, '\0') + "\x05"s +
                                                            std::string(7, '\xff') + "\xfe"s + be32(3))),
              (TrashEntry{"i", "n", 5, -2, 3}));
    EXPECT_EQ(FfiConverterTypeUploadOutcome::lift(engineBuffer(str("w") + str("c") + be32(2))),
              (UploadOutcome{"w", "c", 2}));
    EXPECT_EQ(FfiConverterTypeReplicaHealth::lift(engineBuffer(str("c") + be32(1) + "\x02\x00\x01"s + be32(0))),
              (ReplicaHealth{"c", 1, true, false, true, {}}));  // any non-zero byte is true
    EXPECT_EQ(FfiConverterTypeSyncStatus::lift(engineBuffer(str("c") + str("") + be32(2) + be32(1) + be32(1) + str("x"))),
              (SyncStatus{"c", "", 2, 1, {"x"}}));
    PostureSnapshot posture{1, 2, 3, 4, 5, 6, 7, 8, "low", {"a"}, "eu", true};
    // A round trip alone would miss two fields swapped in both directions; the layout test
    // compares the order with the interface description.
    EXPECT_EQ(FfiConverterTypePostureSnapshot::lift(FfiConverterTypePostureSnapshot::lower(posture)), posture);
    EXPECT_EQ(FfiConverterData::lift(engineBuffer(be32(2) + "\x00\x09"s)), (std::vector<std::uint8_t>{0, 9}));
    // Error kinds are numbered from 1 on the wire, so 7 is the last valid index; 0 and 8 are
    // refused in the next table but one.
    EXPECT_EQ(FfiConverterTypeVeskFfiError::lift(engineBuffer(be32(7) + str("x"))),
              VeskFfiError(VeskFfiError::Kind::Unsupported, "x"));

    // Top-level strings: raw bytes, malformed sequences repaired, empty and null buffers empty.
    EXPECT_EQ(FfiConverterString::lift(engineBuffer("a\xff\xe5\x90z")), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(FfiConverterString::lift(engineBuffer("")), "");
    EXPECT_EQ(FfiConverterString::lift(ByteBuffer{0, 0, nullptr}), "");
    // A top-level bool comes as a plain integer, not in a buffer, with the same rule as inside a
    // record.
    EXPECT_EQ(FfiConverterBool::lift(2), true);
}

// Each probe fills a record in the order of the interface description with values derived from the
// field names. A converter that reads two fields of the same type in the wrong order therefore
// puts one's value into the other.
TEST_F(Bindings, LayoutsFollowTheInterfaceDescription) {
    const auto records = idl_layout::read_records(VESK_FFI_IDL);
    auto n = idl_layout::number;
    auto f = idl_layout::flag;
    auto probe = [&](const char* record) { return engineBuffer(idl_layout::probe_bytes(records, record)); };
    EXPECT_EQ(FfiConverterTypeDirEntry::lift(probe("DirEntry")), (DirEntry{"path", "kind", n("size"), "weave_digest", n("mtime_ns")}));
    EXPECT_EQ(FfiConverterTypeSyncStatus::lift(probe("SyncStatus")),
              (SyncStatus{"channel", "current_id", n("entry_count"), n("file_count"), {"exclusion_rules"}}));
    EXPECT_EQ(FfiConverterTypePostureSnapshot::lift(probe("PostureSnapshot")),
              (PostureSnapshot{n("score"), n("files"), n("drifts"), n("channels"), n("replica_count"),
                               n("verified_replicas"), n("byos_nodes"), n("encrypted_channels"), "risk_level",
                               {"risk_flags"}, "region", f("estimated")}));
    EXPECT_EQ(FfiConverterTypeReplicaHealth::lift(probe("ReplicaHealth")),
              (ReplicaHealth{"channel", n("unique_drifts"), f("local_copy"), f("cloud_copy"), f("estimated"), {"risk_flags"}}));
    EXPECT_EQ(FfiConverterTypeTrashEntry::lift(probe("TrashEntry")), (TrashEntry{"id", "name", n("size"), n("deleted_at"), n("version_count")}));
    EXPECT_EQ(FfiConverterTypeUploadOutcome::lift(probe("UploadOutcome")), (UploadOutcome{"weave_digest", "current_id", n("uploaded_drifts")}));
    Writer config;
    // Checked in the writing direction, since a configuration is something the bindings send. Both
    // optionals are given, so their tags and contents are compared as well.
    FfiConverterTypeVeskConfig::write(
        VeskConfig{"server", "user", "app_password", "channel", "local_root", "crypto_key", "crypto_salt"}, config);
    EXPECT_EQ(bytesOf(config), idl_layout::probe_bytes(records, "VeskConfig"));
}

// Lifting must release its buffer on the way out of a failure too; otherwise every malformed
// result would leak one.
TEST_F(Bindings, MalformedResultsAreBindingErrorsAndTheBufferIsStillFreed) {
    using C = BindingInternalError::Case;
    struct Row {
        const char* what;
        std::string bytes;
        C expected;
        void (*lift)(ByteBuffer);
    };
    // The sizes sit one byte either side of a valid input: a DirEntry needs 28 zero bytes, so 29
    // leaves one over and 27 runs out inside the last number. The optional row passes five empty
    // strings (20 bytes) first, so that the 2 lands on the tag of the first optional.
    const Row rows[] = {
        {"DirEntry list with a byte too many", be32(1) + std::string(29, '\0'), C::incompleteData,
         [](ByteBuffer b) { FfiConverterSequenceTypeDirEntry::lift(b); }},
        {"DirEntry cut short", be32(1) + std::string(27, '\0'), C::bufferOverflow,
         [](ByteBuffer b) { FfiConverterSequenceTypeDirEntry::lift(b); }},
        {"error index 8", be32(8) + str("x"), C::unexpectedEnumCase,
         [](ByteBuffer b) { FfiConverterTypeVeskFfiError::lift(b); }},
        {"error index 0", be32(0) + str("x"), C::unexpectedEnumCase,
         [](ByteBuffer b) { FfiConverterTypeVeskFfiError::lift(b); }},
        {"optional tag 2", std::string(20, '\0') + "\x02"s, C::unexpectedOptionalTag,
         [](ByteBuffer b) { FfiConverterTypeVeskConfig::lift(b); }},
        {"negative list count", be32(0xffffffffu), C::bufferOverflow,
         [](ByteBuffer b) { FfiConverterSequenceString::lift(b); }},
    };
    for (const auto& r : rows) {
        // Reset for each row, so that the count below belongs to this lift alone.
        calls.frees = 0;
        try {
            r.lift(engineBuffer(r.bytes));
            ADD_FAILURE() << r.what << ": no error";
        } catch (const BindingInternalError& e) {
            EXPECT_EQ(e.kind(), r.expected) << r.what;
        }
        // Exactly one: 0 would be a leak and 2 a double free.
        EXPECT_EQ(calls.frees, 1) << r.what;
    }
    EXPECT_STREQ(BindingInternalError(C::bufferOverflow).what(),
                 "Reading the requested value would read past the end of the buffer");
    EXPECT_STREQ(BindingInternalError(C::incompleteData).what(), "The buffer still has data after lifting its containing value");
}

TEST_F(Bindings, ValuesCompareAndHashByEveryField) {
    DirEntry a{"p", "file", 1, "d", 2};
    DirEntry b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<DirEntry>{}(a), std::hash<DirEntry>{}(b));
    // Changes the last field only, so a comparison that stopped early would still call the two
    // equal.
    b.mtimeNs = 3;
    EXPECT_NE(a, b);
    auto config = [](std::optional<std::string> key) {
        VeskConfig c;
        c.server = "s";
        c.cryptoKey = std::move(key);
        return c;
    };
    // Three go in and two stay: the two absent keys are equal and collapse, while the empty key
    // remains an element of its own.
    std::unordered_set<VeskConfig> configs{config(std::nullopt), config(std::nullopt), config("")};
    EXPECT_EQ(configs.size(), 2u);  // an empty key differs from an absent one
    SyncStatus s1{"c", "", 0, 0, {"a", "b"}}, s2{"c", "", 0, 0, {"ab"}};
    EXPECT_NE(s1, s2);
    // Unequal values may share a hash, but this pair must not: {"a", "b"} and {"ab"} have the same
    // letters, so they collide if list boundaries are left out of the hash.
    EXPECT_NE(std::hash<SyncStatus>{}(s1), std::hash<SyncStatus>{}(s2));
    VeskFfiError e1(VeskFfiError::Kind::Io, "x"), e2(VeskFfiError::Kind::Network, "x");
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e1, VeskFfiError(VeskFfiError::Kind::Io, "x"));
    // what() names the kind and quotes the detail, with UTF-8 text left unescaped.
    EXPECT_STREQ(VeskFfiError(VeskFfiError::Kind::Protocol, "本轮同步已暂停").what(),
                 "VeskFfiError.Protocol(detail: \"本轮同步已暂停\")");
}

TEST_F(Bindings, CheckCallStatusCoversEveryCode) {
    using C = BindingInternalError::Case;
    CallStatus ok{};
    EXPECT_NO_THROW(checkCallStatus(ok, throwVeskFfiError));

    // Kind 4 is Network. The thrown error must carry the decoded detail, not the raw bytes with
    // their length prefix.
    CallStatus failed{1, engineBuffer(be32(4) + str("Vesk 传输失败：refused"))};
    try {
        checkCallStatus(failed, throwVeskFfiError);
        ADD_FAILURE();
    } catch (const VeskFfiError& e) {
        EXPECT_EQ(e, VeskFfiError(VeskFfiError::Kind::Network, "Vesk 传输失败：refused"));
    }

    struct Row {
        const char* what;
        CallStatus status;
        C expected;
        std::string message;
    };
    // All rows run without an error handler. Code 1 then has no type to decode into and becomes a
    // binding error. Code 2 uses the buffer as its message, and falls back to a fixed text when
    // the buffer is empty or null.
    const Row rows[] = {
        {"code 1 without an error type", {1, engineBuffer(be32(1) + str("x"))}, C::unexpectedCallError,
         "CALL_ERROR but no errorClass specified"},
        {"code 2 with text", {2, engineBuffer("boom")}, C::enginePanic, "boom"},
        {"code 2 empty", {2, engineBuffer("")}, C::enginePanic, ENGINE_PANIC_FALLBACK},
        {"code 2 all zero", {2, ByteBuffer{0, 0, nullptr}}, C::enginePanic, ENGINE_PANIC_FALLBACK},
        {"code 4", {4, ByteBuffer{0, 0, nullptr}}, C::unexpectedCallStatusCode,
         "Unexpected CallStatus code: not one of the known codes"},
    };
    for (auto r : rows) {
        calls.frees = 0;
        try {
            checkCallStatus(r.status, nullptr);
            ADD_FAILURE() << r.what;
        } catch (const BindingInternalError& e) {
            EXPECT_EQ(e.kind(), r.expected) << r.what;
            EXPECT_EQ(e.message(), r.message) << r.what;
        }
        // The error buffer goes back exactly once for codes 1 and 2, even when it is null. With an
        // unknown code its contents cannot be relied on, so it is left alone.
        EXPECT_EQ(calls.frees, r.expected == C::unexpectedCallStatusCode ? 0 : 1) << r.what;
    }
}

TEST_F(Bindings, ProxiesCloneBeforeEveryCallAndReleaseOnce) {
    {
        FolderSyncJob job;
        EXPECT_EQ(job.handle(), 77u);
        VeskConfig config{"s", "u", "p", "c", "/r", std::nullopt, std::nullopt};
        job.run(config, "/f", "1:2");
        job.run(config, "/f", "1:2");
        job.cancel();
        // Two runs and one cancel: each call clones once, because the engine consumes the handle
        // it is given.
        EXPECT_EQ(calls.clones, 3);
        EXPECT_EQ(calls.runs, 2);
        EXPECT_EQ(job.handle(), 77u);
        FolderSyncJob moved = std::move(job);
        // A moved-from proxy holds 0, which marks it as having nothing to release; without that
        // both destructors would free 77.
        EXPECT_EQ(job.handle(), 0u);
        EXPECT_EQ(calls.releases, 0);
    }
    // Two proxies have been destroyed by now, but only the one that ended up with the handle
    // released it.
    EXPECT_EQ(calls.releases, 1);
    { FolderSyncJob none{FolderSyncJob::NoHandle{}}; }
    { FolderSyncJob taken = FolderSyncJob::unsafeFromHandle(0); }
    // Still 1: neither a proxy made without a handle nor one made from 0 calls the free export.
    EXPECT_EQ(calls.releases, 1);
}

TEST_F(Bindings, TheAccountProxyClonesBeforeEveryCallAndReleasesOnce) {
    {
        VeskMobile mobile(VeskConfig{"s", "u", "p", "c", "/r", std::nullopt, std::nullopt});
        EXPECT_EQ(mobile.handle(), 88u);
        EXPECT_EQ(mobile.status(), (SyncStatus{"c", "id", 3, 1, {".vesk/"}}));
        EXPECT_EQ(mobile.readFileChunk("p", 7, 9), (std::vector<std::uint8_t>{7, 9}));
        EXPECT_EQ(calls.clones, 2);
        // Compared while the proxy is still alive, because the free fake would add a third 88.
        EXPECT_EQ(calls.handles, (std::vector<std::uint64_t>{88, 88}));
        VeskMobile moved = std::move(mobile);
        EXPECT_EQ(mobile.handle(), 0u);
    }
    EXPECT_EQ(calls.releases, 1);
    { VeskMobile none{VeskMobile::NoHandle{}}; }
    EXPECT_EQ(calls.releases, 1);

    // A refused configuration throws and leaves no object to release.
    calls.code = 1;
    calls.errorBytes = be32(1) + str("server 不能为空");
    try {
        // The constructor throws, so C++ never runs the destructor; the fake's 0 is not released
        // and the count below stays at 1.
        VeskMobile refused(VeskConfig{});
        ADD_FAILURE();
    } catch (const VeskFfiError& e) {
        EXPECT_EQ(e, VeskFfiError(VeskFfiError::Kind::InvalidConfig, "server 不能为空"));
    }
    calls.code = 0;
    EXPECT_EQ(calls.releases, 1);
}

TEST_F(Bindings, ThrowingCallsSurfaceTheEnginesFailure) {
    FolderSyncJob job;
    calls.code = 1;
    // Kind 5 is Protocol, encoded as index and detail because code 1 carries a structured error.
    calls.errorBytes = be32(5) + str("本轮同步已暂停");
    try {
        job.run(VeskConfig{}, "/f", "1:2");
        ADD_FAILURE();
    } catch (const VeskFfiError& e) {
        EXPECT_EQ(e.kind(), VeskFfiError::Kind::Protocol);
        EXPECT_EQ(e.detail(), "本轮同步已暂停");
    }
    calls.code = 2;
    // Code 2 carries bare text with neither index nor length, so the message must equal these
    // bytes exactly.
    calls.errorBytes = "Failed to convert arg 'config':\nunexpected tag byte for Option";
    try {
        job.run(VeskConfig{}, "/f", "1:2");
        ADD_FAILURE();
    } catch (const BindingInternalError& e) {
        EXPECT_EQ(e.kind(), BindingInternalError::Case::enginePanic);
        EXPECT_EQ(e.message(), calls.errorBytes);
    }
    calls.code = 0;
}

// ---- fatal paths, each in a process of its own ----

ExportTable mismatchTable(int checksumIndex) {
    // A negative index spoils the contract version, any other the checksum at that index. Flipping
    // the lowest bit of the expected value guarantees a difference. The lambda cannot capture the
    // index, so it names entry 17 itself, the one the test passes.
    ExportTable t = linkedExportTable();
    if (checksumIndex < 0) t.contract_version = [] { return std::uint32_t(29); };
    else t.checksums[checksumIndex] = [] { return std::uint16_t(EXPECTED_CHECKSUMS[17].value ^ 1); };
    return t;
}

// The compatibility check runs once per process: each death test re-executes the test binary.
TEST(BindingsDeath, CompatibilityMismatchStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static ExportTable contract = mismatchTable(-1);
    // The table is installed inside the statement and so only in the child process; the parent
    // keeps the linked one. A free function is the first call here.
    EXPECT_DEATH(
        {
            installExportTable(contract);
            personalSyncChannel("https://h", "u", "p");
        },
        "contract version of the engine library differs|contract version differs|clean and rebuild");
    // Entry 17 is the last of the 18 checksums, so a check that stopped early would miss it. This
    // time a constructor is the first call, which shows that the check does not depend on one
    // particular entry.
    static ExportTable checksum = mismatchTable(17);
    EXPECT_DEATH(
        {
            installExportTable(checksum);
            FolderSyncJob job;
        },
        "interface checksum");
}

TEST(BindingsDeath, CodeThreeAndFailingNonThrowingCallsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static ExportTable cancelled = [] {
        // Built on the linked table so that the compatibility check passes and the process reaches
        // the failure under test.
        ExportTable t = linkedExportTable();
        t.func_personal_sync_channel = [](ByteBuffer a, ByteBuffer b, ByteBuffer c, CallStatus* s) {
            for (ByteBuffer x : {a, b, c}) linkedExportTable().buffer_free(x, s);
            s->code = 3;
            return ByteBuffer{0, 0, nullptr};
        };
        // Passes the number on unchanged, so the made-up handle 5 below never reaches the engine.
        t.clone_foldersyncjob = [](std::uint64_t h, CallStatus*) { return h; };
        t.method_foldersyncjob_cancel = [](std::uint64_t, CallStatus* s) {
            // Cancel does not throw, so a code 2 there has nobody to go to and stops the process.
            // The null buffer brings out the fallback text.
            s->code = 2;
            s->error_buf = ByteBuffer{0, 0, nullptr};
        };
        t.constructor_foldersyncjob_new = [](CallStatus* s) -> std::uint64_t {
            // Code 1 from a constructor that declares no error type: there is nothing to decode it
            // into, so this is fatal as well.
            s->code = 1;
            s->error_buf = ByteBuffer{0, 0, nullptr};
            return 0;
        };
        return t;
    }();
    EXPECT_DEATH(
        {
            installExportTable(cancelled);
            personalSyncChannel("https://h", "u", "p");
        },
        "Cancellation not supported yet");
    EXPECT_DEATH(
        {
            installExportTable(cancelled);
            FolderSyncJob::unsafeFromHandle(5).cancel();
        },
        "FolderSyncJob.cancel failed: The engine failed internally");
    // The pattern is a regular expression, so the parentheses after the name need escaping.
    EXPECT_DEATH(
        {
            installExportTable(cancelled);
            FolderSyncJob job;
        },
        "FolderSyncJob\\(\\) failed: CALL_ERROR but no errorClass specified");
    // The same rule for the account proxy: exclusionRules cannot throw, so a failure inside the
    // engine ends the process with the method's name in the message.
    static ExportTable rulesFail = [] {
        ExportTable t = linkedExportTable();
        t.clone_veskmobile = [](std::uint64_t h, CallStatus*) { return h; };
        t.method_veskmobile_exclusion_rules = [](std::uint64_t, CallStatus* s) {
            s->code = 2;
            s->error_buf = ByteBuffer{0, 0, nullptr};
            return ByteBuffer{0, 0, nullptr};
        };
        return t;
    }();
    EXPECT_DEATH(
        {
            installExportTable(rulesFail);
            VeskMobile::unsafeFromHandle(0).exclusionRules();
        },
        "VeskMobile.exclusionRules failed: The engine failed internally");
}

}  // namespace
}  // namespace veskffi
