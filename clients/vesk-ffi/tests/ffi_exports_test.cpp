// The real libvesk_ffi.so seen from its C header alone: the dynamic symbol table, the generated
// checksums, the buffer functions and the call protocol (status codes, consumed arguments and
// references). CTest also runs the protocol and buffer tests under valgrind.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "vesk_ffi.h"
#include "vesk_ffi_checksums.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Returns what the command writes to standard output; a caller that wants its error text as well
// adds 2>&1. The exit code is -1 when the command did not end normally, for instance when a signal
// killed it.
std::string run_command(const std::string& command, int* exit_code = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // Comes after the loop has read to the end of the output: pclose waits for the command, which
    // could otherwise block on a full pipe.
    int status = ::pclose(pipe);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(SymbolTable, HoldsExactlyTheExportedFunctions) {
    std::set<std::string> expected = {
        "ffi_vesk_ffi_buffer_from_bytes",
        "ffi_vesk_ffi_buffer_free",
        "ffi_vesk_ffi_contract_version",
        "vesk_ffi_fn_func_personal_sync_channel",
        "vesk_ffi_fn_constructor_foldersyncjob_new",
        "vesk_ffi_fn_clone_foldersyncjob",
        "vesk_ffi_fn_free_foldersyncjob",
        "vesk_ffi_fn_method_foldersyncjob_cancel",
        "vesk_ffi_fn_method_foldersyncjob_has_pending_editors",
        "vesk_ffi_fn_method_foldersyncjob_release_editors",
        "vesk_ffi_fn_method_foldersyncjob_run",
        "vesk_ffi_fn_constructor_veskmobile_new",
        "vesk_ffi_fn_clone_veskmobile",
        "vesk_ffi_fn_free_veskmobile",
    };
    // The methods are listed by hand and not taken from the generated header, so an export that
    // vanished from both header and library would still be noticed.
    for (const char* method : {"download_file", "exclusion_rules", "list_directory", "pairing_code", "posture",
                               "read_file_chunk", "replica_health", "restore_trash", "status", "trash_items",
                               "upload_file"})
        expected.insert("vesk_ffi_fn_method_veskmobile_"s + method);
    // One checksum for each function, constructor and method. Clone, free and the buffer functions
    // have none.
    for (const char* entry : {"func_personal_sync_channel", "method_foldersyncjob_cancel",
                              "method_foldersyncjob_has_pending_editors", "method_foldersyncjob_release_editors",
                              "method_foldersyncjob_run", "method_veskmobile_download_file",
                              "method_veskmobile_exclusion_rules", "method_veskmobile_list_directory",
                              "method_veskmobile_pairing_code", "method_veskmobile_posture",
                              "method_veskmobile_read_file_chunk", "method_veskmobile_replica_health",
                              "method_veskmobile_restore_trash", "method_veskmobile_status",
                              "method_veskmobile_trash_items", "method_veskmobile_upload_file",
                              "constructor_foldersyncjob_new", "constructor_veskmobile_new"})
        expected.insert("vesk_ffi_checksum_"s + entry);
    // Guards the lists above: 14 names, 11 methods and 18 checksums make 43. A name entered twice
    // would disappear silently in the set.
    ASSERT_EQ(expected.size(), 43u);

    int code = 0;
    // Reads the dynamic table and leaves out undefined symbols, so that what the library imports
    // does not count as exported.
    std::string listing = run_command("nm -D --defined-only '" VESK_FFI_LIBRARY "'", &code);
    ASSERT_EQ(code, 0) << listing;
    std::set<std::string> found;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol is listed as address, type and name. A line with fewer fields leaves
        // the name empty and is skipped.
        fields >> address >> type >> name;
        if (!name.empty()) found.insert(name);
    }
    // Equality works both ways: a missing function fails, and so does an internal symbol that has
    // become visible.
    EXPECT_EQ(found, expected);
}

// Recomputes each checksum from the signature printed above its define, so the header is checked
// against the digest and not against itself.
TEST(Checksums, AreTheSignaturesDigestAndDistinct) {
    std::ifstream header(VESK_FFI_GENERATED_HEADER);
    ASSERT_TRUE(header);
    std::regex define(R"(#define VESK_FFI_CHECKSUM_(\w+) 0x([0-9A-F]{4})u)");
    std::string line, signature;
    std::set<unsigned> values;
    int checked = 0;
    while (std::getline(header, line)) {
        // Remembers the latest comment line without its "// ". The signature has to stand before
        // its define, with no other such comment between them.
        if (line.rfind("// ", 0) == 0) signature = line.substr(3);
        std::smatch m;
        // regex_match needs the whole line to fit, so the list macro and everything else that
        // merely mentions a checksum is passed over.
        if (!std::regex_match(line, m, define)) continue;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest);
        unsigned value = std::stoul(m[2].str(), nullptr, 16);
        // The value is the first two digest bytes, high byte first: a digest that starts 12 AB
        // gives 0x12AB.
        EXPECT_EQ(value, (unsigned(digest[0]) << 8 | digest[1])) << m[1];
        // insert reports false for a value already seen, which shows that two entry points share a
        // checksum and could not be told apart by it.
        EXPECT_TRUE(values.insert(value).second) << "collision at " << m[1];
        ++checked;
    }
    // Without this count, a change in the header's format would match no line and the test would
    // pass having checked nothing.
    EXPECT_EQ(checked, 18);

    // The library returns the generated values, and the contract version.
    EXPECT_EQ(ffi_vesk_ffi_contract_version(), 30u);
// The list macro calls this once per entry point with its name and value, so an entry added to the
// interface is checked without a change here.
#define CHECK_EXPORT(name, value) EXPECT_EQ(vesk_ffi_checksum_##name(), value) << #name;
    VESK_FFI_CHECKSUM_LIST(CHECK_EXPORT)
#undef CHECK_EXPORT
}

TEST(Checksums, TheGeneratorRefusesACollision) {
    // 16-bit values: among 2000 entry points two collide for certain.
    fs::path dir = fs::temp_directory_path() / ("vesk-idl-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs that go on at the same time out of each other's
    // directory.
    fs::create_directories(dir);
    {
        std::ofstream idl(dir / "many.idl");
        // About two million pairs of signatures share 65536 values, so some thirty collisions are
        // to be expected. The enclosing block closes the stream, and so writes out the file,
        // before the generator reads it.
        idl << "contract 30\n";
        for (int i = 0; i < 2000; ++i) idl << "function f" << i << "() -> void\n";
    }
    int code = 0;
    std::string out =
        run_command("'" VESK_FFI_IDL_GEN "' '" + (dir / "many.idl").string() + "' '" + (dir / "out.h").string() + "' 2>&1",
                    &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("collides with"), std::string::npos) << out;
    // A refusal must not leave a header behind that a build could pick up.
    EXPECT_FALSE(fs::exists(dir / "out.h"));
    fs::remove_all(dir);
}

TEST(Checksums, TheGeneratorRefusesRecordsItCannotWrite) {
    struct Row {
        const char* what;
        std::string idl;
        std::string message;
    };
    // A valid error block, added to the rows whose fault lies in a record, so that the record is
    // the only thing to refuse. The third row brings a faulty error block of its own.
    const std::string error = "error E\n  A detail:string\nend\n";
    // The second row uses S before its declaration: a record may only name records that stand
    // above it.
    const std::vector<Row> rows = {
        {"a byte string field", "record R\n  b bytes\nend\n" + error, "field 'b' of record 'R' has kind 'bytes'"},
        {"a record declared later", "record R\n  s S\nend\nrecord S\n  n u32\nend\n" + error,
         "field 's' of record 'R' has kind 'S'"},
        {"a variant without its detail", "error E\n  A code:u32\nend\n", "variant 'A' must carry 'detail:string'"},
    };
    fs::path dir = fs::temp_directory_path() / ("vesk-idl-records-" + std::to_string(::getpid()));
    for (const auto& r : rows) {
        fs::create_directories(dir / "facade");
        fs::create_directories(dir / "bindings");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete when the generator starts.
        std::ofstream(dir / "one.idl") << "contract 1\n" << r.idl << "function f() -> void\n";
        int code = 0;
        std::string out = run_command("'" VESK_FFI_IDL_GEN "' '" + (dir / "one.idl").string() + "' '" +
                                          (dir / "out.h").string() + "' '" + (dir / "facade").string() + "' '" +
                                          (dir / "bindings").string() + "' 2>&1",
                                      &code);
        EXPECT_EQ(code, 1) << r.what;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.what << ": " << out;
        EXPECT_FALSE(fs::exists(dir / "out.h")) << r.what;
        // Checks the two output directories as well: the records are refused before any of the
        // files is written.
        EXPECT_TRUE(fs::is_empty(dir / "facade") && fs::is_empty(dir / "bindings")) << r.what;
        // Each row starts from an empty directory; otherwise a file left by one row would fail the
        // next.
        fs::remove_all(dir);
    }
}

// ---- helpers over the C interface ----

ByteBuffer engine_buffer(const std::string& bytes) {
    // Exports consume their buffer arguments and release them, so an argument has to come from the
    // engine's own allocation. A buffer made here and passed on must not be freed again by the
    // test.
    CallStatus status{};
    ByteBuffer b = ffi_vesk_ffi_buffer_from_bytes(
        ForeignBytes{static_cast<std::int32_t>(bytes.size()), reinterpret_cast<const std::uint8_t*>(bytes.data())},
        &status);
    EXPECT_EQ(status.code, 0);
    return b;
}

// The bytes of a buffer the engine handed over; the buffer is given back.
std::string take(ByteBuffer b) {
    // The bytes are copied before the buffer goes back. With length 0 the data pointer is not
    // read, because it may be null or a placeholder.
    std::string out = b.len ? std::string(reinterpret_cast<const char*>(b.data), b.len) : "";
    CallStatus status{};
    ffi_vesk_ffi_buffer_free(b, &status);
    EXPECT_EQ(status.code, 0);
    return out;
}

// Written again here because this test sees the library through its C header alone: 5 gives 00 00
// 00 05.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string str(const std::string& s) { return be32(std::uint32_t(s.size())) + s; }

// Five valid strings followed by whatever bytes are given for the two optionals; the default is
// two absent tags. The bytes are appended unchecked, which lets the tests below add bad tags or
// surplus bytes.
std::string config(const std::string& optionals = "\x00\x00"s) {
    return str("http://127.0.0.1:9") + str("u") + str("pw") + str("ch") + str("/nonexistent-state") + optionals;
}

// Success must write nothing at all, so the error buffer is checked as well as the code.
bool untouched(const CallStatus& s) { return s.code == 0 && !s.error_buf.data && !s.error_buf.len && !s.error_buf.capacity; }

TEST(Buffers, FromBytesAndFreeFollowTheBufferRules) {
    const std::uint8_t byte = 7;
    struct Row {
        const char* what;
        ForeignBytes bytes;
        std::int8_t code;
        std::uint64_t len;
    };
    // The length is signed in the interface, so a negative one can arrive and has to be refused.
    // Null data is accepted only when the length is 0.
    const Row rows[] = {
        {"len 0 with data", {0, &byte}, 0, 0},
        {"len 0 without data", {0, nullptr}, 0, 0},
        {"one byte", {1, &byte}, 0, 1},
        {"negative len", {-1, &byte}, 2, 0},
        {"null data with a len", {3, nullptr}, 2, 0},
    };
    for (const auto& r : rows) {
        CallStatus status{};
        ByteBuffer b = ffi_vesk_ffi_buffer_from_bytes(r.bytes, &status);
        EXPECT_EQ(status.code, r.code) << r.what;
        EXPECT_EQ(b.len, r.len) << r.what;
        if (r.code == 0) {
            EXPECT_EQ(b.capacity, r.len) << r.what;
            EXPECT_NE(b.data, nullptr) << r.what;  // engine-made empty buffers have a placeholder
            // Even an empty buffer made by the engine is given back.
            take(b);
        } else {
            // A failed call returns the all-zero buffer, which needs no release; the error buffer
            // does, and take on the next line sees to it.
            EXPECT_TRUE(!b.data && !b.len && !b.capacity) << r.what;
            EXPECT_FALSE(take(status.error_buf).empty()) << r.what;
        }
    }

    CallStatus status{};
    ffi_vesk_ffi_buffer_free(ByteBuffer{0, 0, nullptr}, &status);
    // Freeing the all-zero buffer is allowed and does nothing, so callers can release a result
    // without testing it first.
    EXPECT_TRUE(untouched(status));
    std::uint8_t some[4] = {};
    // The fields are capacity, length and data. The cases are a capacity without data, a length
    // without data, and a length of 4 above a capacity of 2.
    for (ByteBuffer bad : {ByteBuffer{4, 0, nullptr}, ByteBuffer{0, 4, nullptr}, ByteBuffer{2, 4, some}}) {
        CallStatus s{};
        ffi_vesk_ffi_buffer_free(bad, &s);  // nothing may be released: `some` is not the engine's
        EXPECT_EQ(s.code, 2);
        EXPECT_FALSE(take(s.error_buf).empty());
    }
}

TEST(CallProtocol, SuccessLeavesTheStatusUntouched) {
    // has_pending_editors is given a directory that really exists and is empty, so the expected
    // answer is 0 without an error.
    fs::path state = fs::temp_directory_path() / ("vesk-ffi-state-" + std::to_string(::getpid()));
    fs::create_directories(state);
    CallStatus status{};
    std::uint64_t job = vesk_ffi_fn_constructor_foldersyncjob_new(&status);
    ASSERT_TRUE(untouched(status));
    ASSERT_NE(job, 0u);
    // The number is the same, but there are now two references, one for each of the two method
    // calls below.
    EXPECT_EQ(vesk_ffi_fn_clone_foldersyncjob(job, &status), job);
    std::int8_t pending = vesk_ffi_fn_method_foldersyncjob_has_pending_editors(job, engine_buffer(state.string()), &status);
    EXPECT_TRUE(untouched(status));
    EXPECT_EQ(pending, 0);
    // The method consumed the clone; the last reference goes with a method call too.
    vesk_ffi_fn_method_foldersyncjob_cancel(job, &status);
    EXPECT_TRUE(untouched(status));
    // The job is not freed here: cancel used up the last reference, and another free would be one
    // too many.
    fs::remove_all(state);
}

TEST(CallProtocol, OperationFailuresAreCodeOneWithTheEncodedError) {
    struct Row {
        const char* what;
        bool cancel_first;
        std::string config;
        std::string error;
    };
    // In the first row the key is present but empty, and that is already enough for the refusal.
    // The leading numbers are the error kinds: 1 is InvalidConfig and 5 is Protocol.
    const Row rows[] = {
        {"empty key present", false, config("\x01"s + be32(0) + "\x00"s), be32(1) + str("当前目录同步不支持加密空间")},
        {"cancelled before run", true, config(), be32(5) + str("本次同步已取消")},
    };
    for (const auto& r : rows) {
        CallStatus status{};
        std::uint64_t job = vesk_ffi_fn_constructor_foldersyncjob_new(&status);
        // Cancel uses up a clone, so the original reference is left for run. The cancellation
        // belongs to the shared job and is therefore still in force when run starts.
        if (r.cancel_first) vesk_ffi_fn_method_foldersyncjob_cancel(vesk_ffi_fn_clone_foldersyncjob(job, &status), &status);
        ASSERT_TRUE(untouched(status));
        // Passes the last reference, which run consumes although it fails. No free follows.
        vesk_ffi_fn_method_foldersyncjob_run(job, engine_buffer(r.config), engine_buffer("/nonexistent"),
                                             engine_buffer("1:2"), &status);
        EXPECT_EQ(status.code, 1) << r.what;
        // Compares the complete encoding, so surplus bytes after the detail would show.
        EXPECT_EQ(take(status.error_buf), r.error) << r.what;
    }

    // A service address that may not carry credentials in the clear: refused before sending.
    CallStatus status{};
    ByteBuffer result = vesk_ffi_fn_func_personal_sync_channel(engine_buffer("http://sync.example.invalid"),
                                                               engine_buffer("u"), engine_buffer("pw"), &status);
    EXPECT_EQ(status.code, 1);
    // On failure the result is the null buffer, and only the error buffer has to be given back.
    EXPECT_TRUE(!result.data && !result.len && !result.capacity);
    EXPECT_EQ(take(status.error_buf), be32(5) + str("Vesk 协议错误：远端通知要求 HTTPS"));
}

TEST(CallProtocol, UndecodableArgumentsAreCodeTwoAndNeverReachTheFacade) {
    struct Row {
        const char* what;
        std::string config;
        std::string local;
        std::string text;
    };
    // In the first row the key (tag 1, length 0) and the absent salt take up what the decoder
    // expects, so one zero byte is left over. In the second, two bytes remain where the four-byte
    // length of user should start. The last row has a decodable configuration, so the decoder gets
    // as far as the path, whose bad byte is at index 2.
    const Row rows[] = {
        // The key would be refused with code 1 if the facade were reached.
        {"config with a byte too many", config("\x01"s + be32(0) + "\x00\x00"s), "/x",
         "Failed to convert arg 'config':\njunk data left in buffer after lifting (count: 1)"},
        {"config cut inside user", str("http://h") + "\x00\x00"s, "/x",
         "Failed to convert arg 'config':\nnot enough bytes remaining in buffer (2 < 4)"},
        {"config with tag 2", config("\x02"s), "/x", "Failed to convert arg 'config':\nunexpected tag byte for Option"},
        {"string argument not UTF-8", config("\x01"s + be32(0) + "\x00"s), "/x\xff",
         "Failed to convert arg 'local_path':\ninvalid utf-8 sequence of 1 bytes from index 2"},
    };
    for (const auto& r : rows) {
        CallStatus status{};
        std::uint64_t job = vesk_ffi_fn_constructor_foldersyncjob_new(&status);
        // The call holds the last reference: the job goes with it whatever the outcome.
        vesk_ffi_fn_method_foldersyncjob_run(job, engine_buffer(r.config), engine_buffer(r.local), engine_buffer("1:2"),
                                             &status);
        // Code 2 and not 1 shows that decoding comes before the facade sees the call, since the
        // configurations that contain the empty key would be refused there with code 1.
        EXPECT_EQ(status.code, 2) << r.what;
        EXPECT_EQ(take(status.error_buf), r.text) << r.what;
    }

    // An inconsistent argument buffer is refused and not released (it is not the engine's).
    std::uint8_t foreign[2] = {'a', 'b'};
    CallStatus status{};
    std::uint64_t job = vesk_ffi_fn_constructor_foldersyncjob_new(&status);
    vesk_ffi_fn_method_foldersyncjob_has_pending_editors(job, ByteBuffer{1, 2, foreign}, &status);
    EXPECT_EQ(status.code, 2);
    // The message gives the argument's name and both numbers: capacity 1, length 2.
    EXPECT_EQ(take(status.error_buf), "argument 'state_path': len 2 above capacity 1");
}

TEST(CallProtocol, TheAccountObjectThroughItsExports) {
    // A blank setting: code 1, no handle.
    CallStatus status{};
    // The user is a single space: a setting made only of blanks counts as empty.
    std::string blank = str("http://127.0.0.1:9") + str(" ") + str("pw") + str("ch") + str("/r") + "\x00\x00"s;
    EXPECT_EQ(vesk_ffi_fn_constructor_veskmobile_new(engine_buffer(blank), &status), 0u);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(take(status.error_buf), be32(1) + str("user 不能为空"));

    // The engine does not clear the status on success, so the code from the refused constructor
    // has to be removed before the next check.
    status = {};
    std::uint64_t mobile = vesk_ffi_fn_constructor_veskmobile_new(engine_buffer(config()), &status);
    ASSERT_TRUE(untouched(status));
    ASSERT_NE(mobile, 0u);
    // The rules come without a request (the address leads nowhere) and never fail.
    ByteBuffer rules = vesk_ffi_fn_method_veskmobile_exclusion_rules(vesk_ffi_fn_clone_veskmobile(mobile, &status), &status);
    EXPECT_TRUE(untouched(status));
    // A list with one rule: the count 1, then the string with its length.
    EXPECT_EQ(take(rules), be32(1) + str(".vesk/"));
    // A chunk read of length 0 makes no request either: an empty byte string.
    ByteBuffer none = vesk_ffi_fn_method_veskmobile_read_file_chunk(vesk_ffi_fn_clone_veskmobile(mobile, &status),
                                                                    engine_buffer("any"), 5, 0, &status);
    EXPECT_TRUE(untouched(status));
    // Only the four-byte length arrives, with value 0. The path "any" does not have to exist,
    // because nothing is looked up.
    EXPECT_EQ(take(none), be32(0));
    // Refused before any request: a malformed trash id (code 1), a path that is not UTF-8 (code 2).
    EXPECT_EQ(vesk_ffi_fn_method_veskmobile_restore_trash(vesk_ffi_fn_clone_veskmobile(mobile, &status),
                                                          engine_buffer("0123"), &status),
              0);
    // The id has 4 digits where 32 are required. The returned 0 could equally mean false, so the
    // code is what marks the failure.
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(take(status.error_buf), be32(1) + str("回收站 id 必须是 32 位十六进制"));
    status = {};
    // Passes the original handle and not a clone. The method consumes this last reference although
    // decoding the path fails, so the test ends without a free.
    ByteBuffer listed = vesk_ffi_fn_method_veskmobile_list_directory(mobile, engine_buffer("a\xc3"), &status);
    EXPECT_TRUE(!listed.data && !listed.len);
    EXPECT_EQ(status.code, 2);
    // c3 opens a two-byte sequence at index 1 and the input ends there, hence "incomplete" and not
    // "invalid".
    EXPECT_EQ(take(status.error_buf), "Failed to convert arg 'path':\nincomplete utf-8 byte sequence from index 1");
}

}  // namespace
