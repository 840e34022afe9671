// The account-level object end to end: the bindings, the real library and the loopback test
// service, on real temporary folders.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ffi_failure.h"
#include "support/service_suite.h"
#include "support/temp_dir.h"
#include "veskffi.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using veskffi::VeskFfiError;
using Kind = veskffi::VeskFfiError::Kind;

// Prefix of the request paths handed to fault(), log(), requests() and reply_once(). The
// service().control() calls take bare names instead.
const std::string API = "/api/vesk/v1/";

using veskffi::testing::failure_of;

// The fixed seed gives the same bytes on every run, so a failing test can be repeated with the
// same body. Each 64-bit draw is cut down to its low byte.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

std::string base64(const std::string& bytes) {
    // Base64 takes 4 characters for every started group of 3 bytes: 17 bytes make (17 + 2) / 3 = 6
    // groups, so 24 characters. EVP_EncodeBlock also writes a NUL after its output, which falls on
    // the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // The returned length leaves out that trailing NUL, so the resize below keeps exactly the
    // encoded text.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Turns chunk bytes into a string so that they can be compared directly with a substr() of the
// stored body.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Fixture for the account-level tests. Each test gets its own local folder, and config() points a
// new object at the loopback service and its "personal" channel.
class Mobile : public LoopbackTest {
protected:
    // The members are filled by position, so the order must follow VeskConfig. The two trailing
    // optionals have to stay unset: FailureTable shows that a salt or a key makes construction
    // fail, even when the salt is empty.
    veskffi::VeskConfig config() const {
        return {service().base_url(), service().user(), service().password(), "personal", root_.path().string(),
                std::nullopt, std::nullopt};
    }
    veskffi::VeskMobile mobile() const { return veskffi::VeskMobile(config()); }

    // Stores files on the service and commits them (parent folders added); the reply's "files".
    json store(const json& files, const json& extra = json::object()) const {
        // The body starts as a copy of extra, and channel and files are set afterwards, so extra
        // can add options such as chunking but cannot redirect the call to another channel.
        json body = extra;
        body["channel"] = "personal";
        body["files"] = files;
        auto reply = service().control("files", body);
        EXPECT_TRUE(reply) << reply.error().debug();
        return reply ? (*reply)["files"] : json::object();
    }

    // The channel's current revision; null when it has none.
    json listing() const {
        // This asks the service's control side rather than the object under test, so the expected
        // state does not depend on the code being checked. Indexing the null result with "id"
        // gives null again, so two missing revisions compare equal.
        auto rev = service().control_get("revision?channel=personal");
        return rev ? *rev : json();
    }

    std::size_t count(std::string_view method, const std::string& path) const { return requests(method, path).size(); }

    // The local folder the object is configured with. The tests also keep their upload sources and
    // download targets in it.
    TempDir root_;
};

TEST_F(Mobile, StatusListingAndRulesOfTheChannel) {
    // Only the three files are given here. The folders a and a/b are added by the service, which
    // is why entryCount is 5 while fileCount is 3.
    store({{{"path", "a/b/c.txt"}, {"text", "c"}}, {{"path", "a/d.txt"}, {"text", "dd"}}, {{"path", "e.txt"}, {"text", "e"}}});
    // Covers a comment, indentation, trailing blanks, an empty line and a CRLF ending. Only build/
    // and *.tmp may survive, trimmed and in file order, after the built-in .vesk/ rule.
    root_.write(".tavrinignore", "# a comment\n  build/  \n\n*.tmp\r\n");
    auto m = mobile();

    veskffi::SyncStatus s = m.status();
    EXPECT_EQ(s.channel, "personal");
    EXPECT_EQ(s.currentId, listing()["id"].get<std::string>());
    EXPECT_EQ(s.entryCount, 5u);  // a, a/b and the three files
    EXPECT_EQ(s.fileCount, 3u);
    const std::vector<std::string> rules{".vesk/", "build/", "*.tmp"};
    EXPECT_EQ(s.exclusionRules, rules);
    EXPECT_EQ(m.exclusionRules(), rules);

    // Joins path and kind, so one comparison checks the names, the kinds and the order of the
    // entries.
    auto paths = [](const std::vector<veskffi::DirEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path + ":" + e.kind);
        return out;
    };
    // A folder both listed and implied by deeper entries comes out once, as listed.
    auto root = m.listDirectory("");
    EXPECT_EQ(paths(root), (std::vector<std::string>{"a:dir", "e.txt:file"}));
    // store() passed no time, so this value has to come from the service's own entry for the
    // folder. A folder merely derived from deeper paths would have no time to show.
    EXPECT_EQ(root[0].mtimeNs, 1700000000000000000);
    EXPECT_EQ(root[1].size, 1u);
    EXPECT_EQ(root[1].weaveDigest.size(), 64u);
    // Leading and trailing slashes make no difference: "" equals "/", and "a" equals "/a/".
    EXPECT_EQ(m.listDirectory("/"), root);
    EXPECT_EQ(paths(m.listDirectory("/a/")), (std::vector<std::string>{"a/b:dir", "a/d.txt:file"}));
    EXPECT_EQ(m.listDirectory("a"), m.listDirectory("/a/"));

    // An empty channel: no id, no entries, and only the built-in rule without a rules file.
    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
    // The rules file lives in the local folder, which the service reset does not touch, so it is
    // removed separately.
    fs::remove(root_.path() / ".tavrinignore");
    // The same object reports both changes, so neither the listing nor the rules may be kept from
    // the earlier status() call.
    EXPECT_EQ(m.status(), (veskffi::SyncStatus{"personal", "", 0, 0, {".vesk/"}}));
}

TEST_F(Mobile, PostureFiguresAndReplicaHealth) {
    store({{{"path", "x.txt"}, {"text", "x"}}});
    auto m = mobile();
    veskffi::PostureSnapshot p = m.posture();
    EXPECT_EQ(p.files, 1u);
    EXPECT_EQ(p.region, "cn-east-1");
    EXPECT_EQ(p.riskLevel, "low");
    EXPECT_FALSE(p.estimated);

    // Counts above 32 bits saturate; negative and fractional ones read as 0.
    ASSERT_TRUE(service().set_config({{"posture",
        {{"summary", {{"score", 4294967297ull}, {"channels", -3}, {"replicaCount", 7.5}, {"byosNodes", 2},
                      {"files", 1099511627776ull}, {"drifts", 4294967296ull}}},
         {"riskFlags", {{{"code", "weak"}}, {{"x", 1}}, {{"code", "old"}}}}}}}));
    // The score was sent as 2^32 + 1 and must become 4294967295; a plain cut to 32 bits would give
    // 1. The file count, 2^40, comes through whole, so that figure is wider than 32 bits.
    p = m.posture();
    EXPECT_EQ(p.score, 4294967295u);
    EXPECT_EQ(p.channels, 0u);
    EXPECT_EQ(p.replicaCount, 0u);
    EXPECT_EQ(p.byosNodes, 2u);
    EXPECT_EQ(p.files, 1099511627776u);
    // The summary has neither of these members, so both fall back to "unknown" instead of failing
    // the call.
    EXPECT_EQ(p.riskLevel, "unknown");
    EXPECT_EQ(p.region, "unknown");
    // The middle flag object has no code member. It is skipped and the others keep their order.
    EXPECT_EQ(p.riskFlags, (std::vector<std::string>{"weak", "old"}));
    EXPECT_TRUE(p.estimated);  // 2 nodes of the user's own, none verified

    veskffi::ReplicaHealth h = m.replicaHealth();
    // The drift count was sent as 2^32 and saturates to 4294967295 here too.
    EXPECT_EQ(h, (veskffi::ReplicaHealth{"personal", 4294967295u, false, true, false, {"weak", "old"}}));
    // An empty file is enough, since its presence is what counts. Removing it further down, with
    // nothing else changed, adds the single_copy and no_offsite flags.
    root_.write(".vesk/anchor.db", "");
    // With no riskFlags in the posture, the flags are expected to read "healthy" rather than come
    // back empty.
    ASSERT_TRUE(service().set_config({{"posture", {{"summary", {{"files", 3}, {"drifts", 5}}}}}}));
    EXPECT_EQ(m.replicaHealth(), (veskffi::ReplicaHealth{"personal", 5, true, true, false, {"healthy"}}));

    // The posture refused: estimated from the listing; the listing refused too: its failure.
    fault({{"path", API + "posture"}, {"action", "status"}, {"status", 401}, {"body", "no"}, {"times", -1}});
    EXPECT_EQ(m.replicaHealth(), (veskffi::ReplicaHealth{"personal", 1, true, true, true, {"telemetry_incomplete"}}));
    fs::remove(root_.path() / ".vesk/anchor.db");
    EXPECT_EQ(m.replicaHealth().riskFlags, (std::vector<std::string>{"telemetry_incomplete", "single_copy", "no_offsite"}));
    // Now both sources fail. The error expected is the listing's 503, not the 401 that came first.
    fault({{"path", API + "current"}, {"action", "status"}, {"status", 503}, {"body", "down"}});
    EXPECT_EQ(failure_of([&] { m.replicaHealth(); }), VeskFfiError(Kind::Protocol, "Vesk 服务端返回 HTTP 503：down"));
}

TEST_F(Mobile, TrashRestoreAndPairing) {
    json stored = store({{{"path", "gone.txt"}, {"text", "bye"}}});
    // Committing the removal is what puts the file in the trash. Its size there is still 3, the
    // length of "bye".
    ASSERT_TRUE(service().control("files", {{"channel", "personal"}, {"remove", {"gone.txt"}}}));
    auto m = mobile();
    auto items = m.trashItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "gone.txt");
    EXPECT_EQ(items[0].size, 3u);
    EXPECT_GT(items[0].deletedAt, 0);

    // Restoring takes the id in either letter case; malformed ids never reach the service.
    for (std::string id : {items[0].id.substr(1), items[0].id + "0", std::string(31, '0') + "g"}) {
        EXPECT_EQ(failure_of([&] { m.restoreTrash(id); }), VeskFfiError(Kind::InvalidConfig, "回收站 id 必须是 32 位十六进制"))
            << id;
    }
    // The pattern needs something after "trash/", so the plain trash listing read above does not
    // count.
    EXPECT_EQ(log(API + "trash/*").size(), 0u);
    std::string upper = items[0].id;
    // The cast to unsigned char is needed because toupper() is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The service knows the id as it gave it; an upper-case one is sent as given.
    EXPECT_EQ(failure_of([&] { m.restoreTrash(upper); })->kind(), Kind::NotFound);
    EXPECT_EQ(count("POST", API + "trash/" + upper + "/restore"), 1u);
    EXPECT_TRUE(m.restoreTrash(items[0].id));
    bool back = false;
    // The listing is held in a named variable because looping over listing()["entries"] directly
    // could leave the loop with a reference into a destroyed temporary.
    json restored = listing();
    for (const auto& e : restored["entries"]) back |= e["path"] == "gone.txt";
    EXPECT_TRUE(back);
    EXPECT_TRUE(m.trashItems().empty());

    // Items are read leniently: a number id is left out, odd members read as 0.
    fault({{"path", API + "trash"}, {"method", "GET"}, {"action", "status"}, {"status", 200},
           {"body", {{"files", {{{"id", 7}}, {{"id", ""}, {"deletedAt", 1.7e12}, {"versionCount", 8589934592ull}},
                                {{"id", "big"}, {"deletedAt", 1e30}, {"size", -1}}}}}}});
    EXPECT_EQ(m.trashItems(), (std::vector<veskffi::TrashEntry>{{"", "", 0, 1700000000000, 4294967295u},
                                                                 {"big", "", 0, INT64_MAX, 0}}));

    ASSERT_TRUE(service().set_config({{"pairingCode", "PAIR-1"}}));
    EXPECT_EQ(m.pairingCode(), "PAIR-1");
    auto claims = requests("POST", API + "byos/claims");
    ASSERT_EQ(claims.size(), 1u);
    // The claim is a POST whose body is an empty JSON object, not an empty body.
    EXPECT_EQ(claims[0]["body"], "{}");
}

// Every failure of the account-level operations, as the app sees it.
TEST_F(Mobile, FailureTable) {
    // Works on a fresh copy of the configuration, so a row's change cannot leak into the next one.
    auto with = [&](std::function<void(veskffi::VeskConfig&)> change) {
        auto c = config();
        change(c);
        return c;
    };
    // Only wraps the construction. The constructor runs when the row is called, inside
    // failure_of(), so its exception is caught there and not while the table is being built.
    auto construct = [](veskffi::VeskConfig c) { return [c] { veskffi::VeskMobile m(c); }; };
    // Well formed, so it passes the local id check and the 404 comes from the service.
    const std::string some_id(32, 'a');
    // One failure case. setup runs after the service has been reset and call must then fail. An
    // empty expected detail means that only the kind is compared, for messages whose wording is
    // not fixed here.
    struct Row {
        const char* what;
        std::function<void()> setup;
        std::function<void()> call;
        VeskFfiError expected;
    };
    // Shared by the rows that do not build their own object. The service is reset underneath it
    // before each row, so it must not depend on state from an earlier one.
    auto m = std::make_shared<veskffi::VeskMobile>(config());
    auto reply200 = [&](const std::string& path, const std::string& method, json body) {
        // Captures by value, since the parameters of reply200 are gone by the time the setup runs.
        // this is needed to reach fault().
        return [=, this] {
            fault({{"path", API + path}, {"method", method}, {"action", "status"}, {"status", 200}, {"body", body}});
        };
    };
    auto none = [] {};
    // The first row leaves server and user both blank and expects the server message, which fixes
    // the order of the checks. Blank covers spaces, a tab and the ideographic space U+3000 as well
    // as the empty string. The "trash without files" row does send files, but as an object, so the
    // member has to be an array.
    const std::vector<Row> rows = {
        {"blank server, even with a blank user", none,
         construct(with([](auto& c) { c.server = "  "; c.user = ""; })), {Kind::InvalidConfig, "server 不能为空"}},
        {"blank user", none, construct(with([](auto& c) { c.user = "\t"; })), {Kind::InvalidConfig, "user 不能为空"}},
        {"blank password", none, construct(with([](auto& c) { c.appPassword = ""; })),
         {Kind::InvalidConfig, "app_password 不能为空"}},
        {"blank channel", none, construct(with([](auto& c) { c.channel = "\u3000"; })),
         {Kind::InvalidConfig, "channel 不能为空"}},
        {"salt present, even empty", none, construct(with([](auto& c) { c.cryptoSalt = ""; })),
         {Kind::InvalidConfig, "此版本只同步普通目录，无法打开加密空间"}},
        {"key present", none, construct(with([](auto& c) { c.cryptoKey = "k"; })),
         {Kind::InvalidConfig, "此版本只同步普通目录，无法打开加密空间"}},
        {"posture without summary", [&] { ASSERT_TRUE(service().set_config({{"posture", {{"summary", 1}}}})); },
         [&] { m->posture(); }, {Kind::Protocol, "posture 响应缺少 summary"}},
        // The protocol client itself refuses a listing without entries before the facade sees it.
        {"listing without entries", reply200("current", "GET", {{"channel", "personal"}, {"id", std::string(64, 'a')}}),
         [&] { m->listDirectory(""); }, {Kind::Protocol, "Vesk 协议错误：目录缺少文件列表"}},
        {"trash without files", reply200("trash", "GET", {{"files", {{"id", "x"}}}}), [&] { m->trashItems(); },
         {Kind::Protocol, "trash 响应缺少 files"}},
        {"malformed trash id", none, [&] { m->restoreTrash("xyz"); },
         {Kind::InvalidConfig, "回收站 id 必须是 32 位十六进制"}},
        {"pairing without a code string", reply200("byos/claims", "POST", {{"code", 5}}), [&] { m->pairingCode(); },
         {Kind::Protocol, "配对码响应缺少 code"}},
        {"credentials refused", none, [&] { veskffi::VeskMobile(with([](auto& c) { c.appPassword = "wrong"; })).status(); },
         {Kind::NotAuthenticated,
          R"(Vesk 服务端返回 HTTP 401：{"error":"unauthorized","detail":"wrong user or password"})"}},
        {"forbidden",
         [&] { fault({{"path", API + "posture"}, {"action", "status"}, {"status", 403}, {"body", "no"}}); },
         [&] { m->posture(); }, {Kind::NotAuthenticated, "Vesk 服务端返回 HTTP 403：no"}},
        {"unknown trash item", none, [&] { m->restoreTrash(some_id); },
         {Kind::NotFound, R"(Vesk 服务端返回 HTTP 404：{"error":"not_found","detail":"unknown trash item"})"}},
        {"payment required",
         [&] { fault({{"path", API + "byos/claims"}, {"action", "status"}, {"status", 402}, {"body", "pay"}}); },
         [&] { m->pairingCode(); }, {Kind::Protocol, "Vesk 服务端返回 HTTP 402：pay"}},
        {"unreadable reply",
         [&] { fault({{"path", API + "trash"}, {"action", "status"}, {"status", 200}, {"body", "{"}}); },
         [&] { m->trashItems(); }, {Kind::Protocol, ""}},
        {"plain http beyond this machine is never contacted", none,
         [&] { veskffi::VeskMobile(with([](auto& c) { c.server = "http://sync.example.invalid"; })).posture(); },
         {Kind::Protocol, "Vesk 协议错误：远端通知要求 HTTPS"}},
    };
    for (const auto& r : rows) {
        // Clears the faults, the settings and the request log of the row before. Without that, a
        // fault could answer the wrong row.
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
        r.setup();
        auto got = failure_of(r.call);
        ASSERT_TRUE(got) << r.what;
        EXPECT_EQ(got->kind(), r.expected.kind()) << r.what << ": " << got->what();
        // Skipped for the "unreadable reply" row, which fixes only the kind.
        if (!r.expected.detail().empty()) EXPECT_EQ(got->detail(), r.expected.detail()) << r.what;
    }
    // Earlier rows do ask for the posture, so this holds only for the row that ran last. A new row
    // that reaches the service's posture has to go above it.
    EXPECT_EQ(count("GET", API + "posture"), 0u);  // the last row sent nothing

    // A service that cannot be reached.
    auto unreachable = with([](auto& c) { c.server = "http://127.0.0.1:1"; });
    auto down = failure_of([&] { veskffi::VeskMobile(unreachable).trashItems(); });
    ASSERT_TRUE(down);
    EXPECT_EQ(down->kind(), Kind::Network) << down->what();
    // rfind() with position 0 is a starts-with test. Only the prefix is fixed, because the rest of
    // the text depends on the system.
    EXPECT_EQ(down->detail().rfind("Vesk 传输失败：", 0), 0u) << down->detail();
}

// Adds nothing to Mobile. It gives the file transfer tests a suite name of their own, so they can
// be selected with a filter.
class MobileFiles : public Mobile {};

TEST_F(MobileFiles, DownloadLandsTheCheckedBodyAndCachesTheWeave) {
    const std::string body = random_bytes(3 * 1024 * 1024 + 17, 1);
    store({{{"path", "docs/big.bin"}, {"base64", base64(body)}}});
    auto m = mobile();
    // Neither new nor new/parents exists yet, so the download has to create them.
    fs::path dest = root_.path() / "new/parents/big.bin";
    EXPECT_EQ(m.downloadFile("docs/big.bin", dest.string()), body.size());
    EXPECT_EQ(TempDir::read(dest), body);

    // An existing file is replaced; the weave now comes from the cache.
    root_.write("new/parents/big.bin", "old");
    EXPECT_EQ(m.downloadFile("docs/big.bin", dest.string()), body.size());
    EXPECT_EQ(TempDir::read(dest), body);
    // Two downloads but a single weave request, so the second one used the copy kept from the
    // first.
    EXPECT_EQ(log(API + "weaves/*", "GET").size(), 1u);

    EXPECT_EQ(failure_of([&] { m.downloadFile("docs/none.bin", dest.string()); }),
              VeskFfiError(Kind::NotFound, "云端不存在文件：docs/none.bin"));
    // The target lies beneath big.bin, which is a regular file, so its parent folder cannot be
    // created and the failure is a local Io error.
    EXPECT_EQ(failure_of([&] { m.downloadFile("docs/big.bin", (root_.path() / "new/parents/big.bin/x").string()); })->kind(),
              Kind::Io);
}

TEST_F(MobileFiles, CallsOverlapOnOneObject) {
    const std::string body = random_bytes(600000, 7);
    store({{{"path", "shared.bin"}, {"base64", base64(body)}}});
    auto m = std::make_shared<veskffi::VeskMobile>(config());
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The results are compared after the joins.
    std::vector<std::string> got(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            // Odd threads read chunks and even ones ask for the status. The offsets 1000, 3000 and
            // 5000 all differ, so a reply handed to the wrong caller shows up as wrong bytes. An
            // exception leaving a thread would end the whole process.
            got[i] = i % 2 ? text_of(m->readFileChunk("shared.bin", 1000 * i, 300000))
                           : std::to_string(m->status().entryCount);
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], i % 2 ? body.substr(1000 * i, 300000) : "1") << i;
}

TEST_F(MobileFiles, ABodyThatDoesNotMatchItsWeaveLandsNothing) {
    // A real file is stored first to obtain a genuine weave, which the bad variants below are then
    // derived from.
    json files = store({{{"path", "real.bin"}, {"base64", base64(random_bytes(200000, 2))}}});
    auto weave = service().control_get("weave?id=" + files["real.bin"]["weave"].get<std::string>());
    ASSERT_TRUE(weave);
    json bad = (*weave)["weave"];
    // Only the digest of the whole file is changed and the chunk entries stay genuine, so the
    // chunks arrive intact and the final check has to catch it.
    bad["whole"] = std::string(64, '0');
    json locked = (*weave)["weave"];
    // A nonce on a single drift is enough to mark the file as encrypted, for downloads and chunk
    // reads alike.
    locked["drifts"][0]["nonce"] = "00";
    const std::string bad_id(64, 'b'), locked_id(64, 'c'), broken_id(64, 'd');
    // The weaves are registered under made-up ids, so the ids do not match their content. The
    // broken one holds nothing but a path.
    ASSERT_TRUE(service().control("weaves", {{"weaves", {{{"weave", bad}, {"id", bad_id}},
                                                         {{"weave", locked}, {"id", locked_id}},
                                                         {{"weave", {{"path", "broken.bin"}}}, {"id", broken_id}}}}}));
    // The size equals that of the real body, so a size difference cannot be the reason for the
    // refusal.
    auto entry = [](const std::string& path, const std::string& id) {
        return json{{"kind", "file"}, {"mtime_ns", 0}, {"path", path}, {"size", 200000}, {"weave_digest", id}};
    };
    ASSERT_TRUE(service().control("listing", {{"channel", "personal"},
                                              {"entries", {entry("bad.bin", bad_id), entry("locked.bin", locked_id),
                                                           entry("broken.bin", broken_id)}}}));
    auto m = mobile();
    fs::path dest = root_.path() / "out/bad.bin";
    EXPECT_EQ(failure_of([&] { m.downloadFile("bad.bin", dest.string()); }),
              VeskFfiError(Kind::Io, "整文件校验失败，拒绝落地"));
    EXPECT_FALSE(fs::exists(dest));
    // is_empty() throws for a missing folder, so this also needs the folder to have been created
    // before the refusal.
    EXPECT_TRUE(fs::is_empty(dest.parent_path()));  // no temporary file left behind
    EXPECT_EQ(failure_of([&] { m.downloadFile("locked.bin", dest.string()); }),
              VeskFfiError(Kind::Protocol, "此文件属于加密空间，需要相应的密钥"));
    EXPECT_EQ(failure_of([&] { m.readFileChunk("locked.bin", 0, 1); }),
              VeskFfiError(Kind::Protocol, "此文件属于加密空间，需要相应的密钥"));
    // How the missing members are described is left open; the kind and a non-empty message are
    // what is fixed.
    auto broken = failure_of([&] { m.readFileChunk("broken.bin", 0, 1); });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->kind(), Kind::Protocol);
    EXPECT_FALSE(broken->detail().empty());
}

TEST_F(MobileFiles, ChunkReadsCoverTheRangeAndStopAtEightMebibytes) {
    const std::uint64_t MiB = 1024 * 1024;
    const std::string body = random_bytes(10 * MiB + 5, 3);
    // Fixed chunks of 1 MiB make the digest counts below predictable. The body of 10 MiB + 5 bytes
    // has 11 chunks, the last one holding 5 bytes.
    store({{{"path", "v.bin"}, {"base64", base64(body)}}}, {{"chunking", "fixed"}, {"chunkSize", MiB}});
    auto m = mobile();

    // Length 0 asks nothing, not even for a path that is not listed.
    service().clear_log();
    EXPECT_TRUE(m.readFileChunk("missing", 0, 0).empty());
    EXPECT_EQ(service().request_log()->size(), 0u);

    // Lists the number of digests in each ebb request, then clears the log so that the next call
    // sees only newer requests. Comparing the whole vector checks the number of requests too: {8}
    // means one request for eight chunks.
    auto digests_asked = [&] {
        std::vector<std::size_t> out;
        for (const auto& r : requests("POST", API + "ebb")) out.push_back(json::parse(r["body"].get<std::string>())["digests"].size());
        service().clear_log();
        return out;
    };
    EXPECT_EQ(text_of(m.readFileChunk("v.bin", MiB + 10, 100)), body.substr(MiB + 10, 100));
    EXPECT_EQ(digests_asked(), std::vector<std::size_t>{1});  // inside one chunk: just that chunk
    // Takes the last 3 bytes of chunk 0 and the first 3 of chunk 1. Chunk 1 was already fetched by
    // the read above and is asked for again, so chunk contents are not reused between reads.
    EXPECT_EQ(text_of(m.readFileChunk("v.bin", MiB - 3, 6)), body.substr(MiB - 3, 6));
    EXPECT_EQ(digests_asked(), std::vector<std::size_t>{2});
    // Asks for 20 MiB and gets the first 8 MiB, chunks 0 to 7. A caller that wants more has to go
    // on from the offset it has reached.
    auto capped = m.readFileChunk("v.bin", 0, 20 * MiB);
    EXPECT_EQ(capped.size(), 8 * MiB);
    EXPECT_EQ(text_of(capped), body.substr(0, 8 * MiB));
    EXPECT_EQ(digests_asked(), std::vector<std::size_t>{8});
    // Only 5 bytes remain at this offset, so 5 come back instead of the 100 asked for.
    EXPECT_EQ(text_of(m.readFileChunk("v.bin", 10 * MiB, 100)), body.substr(10 * MiB));  // past the end: up to it
    EXPECT_TRUE(m.readFileChunk("v.bin", body.size(), 10).empty());
    // Offset plus length would wrap round to UINT64_MAX - 1 here, so the range must not be judged
    // by that plain sum.
    EXPECT_TRUE(m.readFileChunk("v.bin", UINT64_MAX, UINT64_MAX).empty());

    // Frames that do not cover the range are refused rather than returned short.
    fault({{"path", API + "ebb"}, {"action", "cut"}, {"bytes", 100}, {"times", -1}});
    auto cut = failure_of([&] { m.readFileChunk("v.bin", 0, 2 * MiB); });
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->kind(), Kind::Io) << cut->what();
}

TEST_F(MobileFiles, UploadSendsWhatIsMissingAndPublishesTheListing) {
    store({{{"path", "first.txt"}, {"text", "1"}}, {{"path", "z/last.txt"}, {"text", "2"}}});
    const std::string body = random_bytes(700000, 4);
    fs::path local = root_.write("local.bin", body);
    auto m = mobile();

    // The object computes the weave, sends the missing drifts and publishes a new revision. The
    // outcome is checked against the service's own listing and request log.
    veskffi::UploadOutcome added = m.uploadFile(local.string(), "new/dir/file.bin");
    json rev = listing();
    EXPECT_EQ(added.currentId, rev["id"]);
    EXPECT_GT(added.uploadedDrifts, 0u);
    EXPECT_EQ(log(API + "drifts/*", "PUT").size(), added.uploadedDrifts);
    // The new entry stands at the end although "new/..." sorts before "z/...", so entries are
    // appended and not sorted in.
    const json& last = rev["entries"].back();
    EXPECT_EQ(last["path"], "new/dir/file.bin");
    EXPECT_EQ(last["kind"], "file");
    EXPECT_EQ(last["size"], body.size());
    EXPECT_EQ(last["weave_digest"], added.weaveDigest);
    EXPECT_GT(last["mtime_ns"].get<std::int64_t>(), 0);
    // The same object sees the revision it has just published, without being built anew.
    EXPECT_EQ(m.readFileChunk("new/dir/file.bin", 0, body.size()).size(), body.size());

    // The same body again to a listed path: nothing to send, the entry replaced where it was.
    service().clear_log();
    std::size_t before = rev["entries"].size();
    veskffi::UploadOutcome again = m.uploadFile(local.string(), "first.txt");
    EXPECT_EQ(again.uploadedDrifts, 0u);
    EXPECT_NE(again.weaveDigest, added.weaveDigest);  // the weave names its path
    EXPECT_EQ(log(API + "drifts/*", "PUT").size(), 0u);
    rev = listing();
    ASSERT_EQ(rev["entries"].size(), before);
    // The index matters here: the entry keeps its place at the front and is neither moved to the
    // end nor listed twice.
    EXPECT_EQ(rev["entries"][0]["path"], "first.txt");
    EXPECT_EQ(rev["entries"][0]["weave_digest"], again.weaveDigest);
    EXPECT_EQ(rev["entries"][0]["size"], body.size());

    // Unsafe remote paths are refused before the local file is opened.
    for (std::string remote : {"/abs", "a/../b", "..", "", ".", "./a", "a//b", "a/"}) {
        // The local file does not exist either, so getting InvalidConfig instead of Io shows that
        // the remote path is checked first.
        EXPECT_EQ(failure_of([&] { m.uploadFile("/no/such/file", remote); }),
                  VeskFfiError(Kind::InvalidConfig, "remote_path 必须是安全的相对路径"))
            << remote;
    }
    auto missing = failure_of([&] { m.uploadFile((root_.path() / "absent").string(), "x"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), Kind::Io);
}

// Replies a hostile service could send, each refused with a clear error and none crashing the
// process or making it pull without end; what the service names is checked before it is used.
TEST_F(MobileFiles, HostileRepliesAreRefusedCleanly) {
    const std::string rev(64, 'a');
    // The brackets balance, so the text is well-formed JSON and depth is the only ground for
    // refusing it.
    auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto paged_listing = [&](std::uint64_t bytes) {
        return json{{"channel", "personal"}, {"id", rev}, {"entriesBytes", bytes}, {"snapshotPages", 1}};
    };
    // Put together as text, so the test itself never has to build or parse a value nested this
    // deep.
    const std::string deep_entry = R"({"channel":"personal","id":")" + rev +
                                   R"(","entries":[{"kind":"file","path":"x","size":1,"mtime_ns":1,"extra":)" +
                                   deep(100000) + "}]}";
    fs::path local = root_.write("up.bin", "body");
    // One forged reply. path is relative to API and may hold a wildcard where an id is not known
    // beforehand; call is the operation that receives the reply.
    struct Row {
        const char* what;
        std::string path;
        std::string method;
        json body;
        std::function<void(veskffi::VeskMobile&)> call;
        VeskFfiError expected;
    };
    auto list = [](veskffi::VeskMobile& m) { m.listDirectory(""); };
    auto upload = [&](veskffi::VeskMobile& m) { m.uploadFile(local.string(), "up.bin"); };
    const VeskFfiError too_deep(Kind::Protocol, "Vesk JSON 错误：JSON nested deeper than 512 levels");
    // The second size, 67108865, is 64 MiB + 1, the smallest that must be refused. The deep
    // replies are tried under an upload, a download, a chunk read and the trash listing, because
    // each has to turn the parser's refusal into the same error.
    const std::vector<Row> rows = {
        {"a paged listing announced at 2^50 bytes", "current", "GET", paged_listing(1ull << 50), list,
         {Kind::Protocol, "Vesk 协议错误：分页目录响应无效"}},
        {"a paged listing one byte past what one body may hold", "current", "GET", paged_listing(67108865), list,
         {Kind::Protocol, "Vesk 协议错误：分页目录响应无效"}},
        {"a listing entry nested 100,000 deep, under an upload", "current", "GET", deep_entry, upload, too_deep},
        {"a weave nested 300,000 deep, under a download", "weaves/*", "GET", deep(300000),
         [&](veskffi::VeskMobile& m) { m.downloadFile("f.txt", (root_.path() / "down.txt").string()); }, too_deep},
        {"a weave nested 300,000 deep, under a chunk read", "weaves/*", "GET", deep(300000),
         [](veskffi::VeskMobile& m) { m.readFileChunk("f.txt", 0, 1); }, too_deep},
        {"a trash reply nested 100,000 deep", "trash", "GET", R"({"files":)" + deep(100000) + "}",
         [](veskffi::VeskMobile& m) { m.trashItems(); }, too_deep},
        {"a new weave id that is a path", "weaves", "POST", json{{"id", "../../weaves/x"}}, upload,
         {Kind::Protocol, "Vesk 协议错误：正文清单版本无效"}},
        {"a new listing id that is empty", "current", "POST", json{{"id", ""}}, upload,
         {Kind::Protocol, "Vesk 协议错误：current 响应缺少 id"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
        // The download and chunk rows need f.txt to be listed, or they would fail before asking
        // for its weave.
        store({{{"path", "f.txt"}, {"text", "f"}}});
        json before = listing();
        reply_once(API + r.path, r.body, r.method);
        auto m = mobile();
        auto got = failure_of([&] { r.call(m); });
        // Not a fatal check, so the two checks after the ifs still run when the call did not fail.
        EXPECT_TRUE(got);
        if (got) EXPECT_EQ(got->detail(), r.expected.detail()) << got->what();
        if (got) EXPECT_EQ(got->kind(), r.expected.kind()) << got->what();
        // The announced size is refused from the first reply, before any page is requested.
        EXPECT_EQ(log(API + "current/page").size(), 0u);
        EXPECT_EQ(listing()["id"], before["id"]);  // nothing published
    }

    // A remote path with a NUL byte is refused before anything is sent.
    service().clear_log();
    auto m = mobile();
    // The explicit length of 3 keeps the NUL in the string. Without it the literal would end there
    // and give "a", an acceptable path.
    EXPECT_EQ(failure_of([&] { m.uploadFile(local.string(), std::string("a\0b", 3)); }),
              VeskFfiError(Kind::InvalidConfig, "remote_path 必须是安全的相对路径"));
    // The log was cleared before the object was built, so this also shows that construction sends
    // nothing.
    EXPECT_TRUE(log("*").empty());

    // A time too large for a double reads as the largest one; the other items are read as ever.
    reply_once(API + "trash", R"({"files":[{"id":"a","deletedAt":1e400},{"id":"b","deletedAt":-1e400},)"
                              R"({"id":"c","deletedAt":5}]})",
               "GET");
    EXPECT_EQ(m.trashItems(), (std::vector<veskffi::TrashEntry>{
                                  {"a", "", 0, INT64_MAX, 0}, {"b", "", 0, INT64_MIN, 0}, {"c", "", 0, 5, 0}}));
}

TEST_F(MobileFiles, AFileChangedBetweenThePassesPublishesNothing) {
    fs::path local = root_.write("moving.bin", random_bytes(400000, 5));
    // Nothing has been stored in this test, so the point is that the id stays whatever it was
    // before the upload.
    json before = listing();
    // Hold the presence query so that the file surely changes between the two passes.
    fault({{"path", API + "sound"}, {"action", "delay"}, {"seconds", 2}});
    auto m = std::make_shared<veskffi::VeskMobile>(config());
    // Written by the upload thread and read only after join(), which orders the two accesses.
    std::optional<VeskFfiError> failed;
    std::thread upload([&] { failed = failure_of([&] { m->uploadFile(local.string(), "moving.bin"); }); });
    // Bounds the wait, so an upload that never sends the query fails the test instead of hanging
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Once the query is logged the first pass over the file is done, and the delayed reply holds
    // back the second. The file has to be rewritten within that gap.
    while (requests("POST", API + "sound").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One byte longer and from another seed, so both size and content differ from the first pass.
    root_.write("moving.bin", random_bytes(400001, 6));
    upload.join();
    // An empty optional never equals an error, so an upload that succeeds fails here too.
    EXPECT_EQ(failed, VeskFfiError(Kind::Io, "上传期间本地文件已变化，未发布新版本：" + local.string()));
    EXPECT_EQ(log(API + "drifts/*", "PUT").size(), 0u);
    EXPECT_EQ(count("POST", API + "weaves"), 0u);
    EXPECT_EQ(count("POST", API + "current"), 0u);
    EXPECT_EQ(listing()["id"], before["id"]);
}

}  // namespace
}  // namespace vesk::testing
