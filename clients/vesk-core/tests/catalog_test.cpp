// The weave catalog: canonical digests, lenient loading, compact saving and the shared helpers.
#include "commands/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "weave.h"

namespace vesk::commands {
namespace {

using json::Value;
using testing::TempDir;

const std::string D(64, 'a');

Value weave(std::string path, Value size, std::string whole, Value drifts) {
    Value v = Value::object();
    v["path"] = std::move(path);
    v["size"] = std::move(size);
    v["whole"] = std::move(whole);
    v["drifts"] = std::move(drifts);
    return v;
}

// `base` with member `key` set to `val`, or without it.
Value with_member(Value base, const char* key, Value val) {
    base[key] = std::move(val);
    return base;
}
Value without_member(Value base, const char* key) {
    base.erase(key);
    return base;
}

std::string rep(std::string_view two, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += two;
    return s;
}

// Canonical texts and digests computed independently (Python's json.dumps with sorted keys,
// compact separators and ASCII escapes, U+007F escaped as well) and pinned here.
struct Pinned {
    const char* name;
    Value value;
    const char* text;
    const char* digest;
};

std::vector<Pinned> pinned() {
    Value chunk_a = Value::object();
    chunk_a["digest"] = D;
    chunk_a["bytes"] = 5;
    Value chunk_b = Value::object();
    chunk_b["bytes"] = 3;
    chunk_b["digest"] = D;
    chunk_b["plain_bytes"] = 2;
    chunk_b["compressed"] = true;
    return {
        {"ascii", weave("docs/a b/read\"me\\.txt", 5, rep("ab", 32), Value::array({chunk_a})),
         R"({"drifts":[{"bytes":5,"digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],"path":"docs/a b/read\"me\\.txt","size":5,"whole":"abababababababababababababababababababababababababababababababab"})",
         "c545defe9334d5b10af264e551dea6b36c662d7a93af643386a9ec035ff2796e"},
        {"accented", weave("caf\u00e9/r\u00e9sum\u00e9.txt", 0, rep("cd", 32), Value::array()),
         R"({"drifts":[],"path":"caf\u00e9/r\u00e9sum\u00e9.txt","size":0,"whole":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"})",
         "cd18aafbed6bd28f4e38e6eadd46e7461c0147175b36b8ba1f276d55eb652a4c"},
        {"astral",
         weave("emoji/\U0001F600\u4e2d.txt", Value(std::uint64_t{18446744073709551615u}), rep("ef", 32),
               Value::array({chunk_b})),
         R"({"drifts":[{"bytes":3,"compressed":true,"digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","plain_bytes":2}],"path":"emoji/\ud83d\ude00\u4e2d.txt","size":18446744073709551615,"whole":"efefefefefefefefefefefefefefefefefefefefefefefefefefefefefefefef"})",
         "5a8febb4fd2fec663340d218192501589069bcb12d9c9962e085813724ce3ce0"},
        {"delete and controls", weave("x\x7fy\n\t\x01/z", 1, rep("00", 32), Value::array()),
         R"({"drifts":[],"path":"x\u007fy\n\t\u0001/z","size":1,"whole":"0000000000000000000000000000000000000000000000000000000000000000"})",
         "a143181ccb11bcc67bd74232da8ce42b36a8014c5b472889a295bdb1e94fead6"},
    };
}

// The pinned cases, each under its digest.
Catalog pinned_catalog() {
    Catalog catalog;
    for (const auto& p : pinned()) catalog.insert_or_assign(p.digest, p.value);
    return catalog;
}

TEST(CatalogDigest, MatchesIndependentlyComputedValues) {
    for (const auto& c : pinned()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(catalog_entry_text(c.value).value_or("<none>"), c.text);
        EXPECT_EQ(catalog_entry_digest(c.value).value_or("<none>"), c.digest);
        EXPECT_TRUE(catalog_entry_matches(c.digest, c.value));
    }
}

// The test service computes weave ids with its own code; its digest must agree with ours for
// every path the two escape alike (it leaves U+007F unescaped, so that case is pinned above only).
TEST(CatalogDigest, AgreesWithTheTestServiceDigest) {
    for (const auto& c : pinned()) {
        if (std::string_view(c.name) == "delete and controls") continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto input = dir.write("weave.json", json::dump(c.value));
        std::string cmd = std::string("python3 -c 'import sys, json; sys.path.insert(0, sys.argv[1]); "
                                      "from vesk_service.codecs import weave_digest; "
                                      "print(weave_digest(json.load(open(sys.argv[2]))))' ") +
                          "'" VESK_TEST_SERVICE_DIR "' '" + input.string() + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[128] = {};
        std::string out;
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ASSERT_EQ(::pclose(p), 0);
        EXPECT_EQ(out, std::string(c.digest) + "\n");
    }
}

TEST(CatalogDigest, ExtraMembersAndMemberOrderDoNotCount) {
    Value v = pinned()[0].value;
    Value with_note = v;
    with_note["note"] = "hand-written";
    EXPECT_EQ(catalog_entry_digest(with_note), catalog_entry_digest(v));
    // Signed and unsigned forms of one size are the same integer.
    Value signed_size = v;
    signed_size["size"] = std::int64_t{5};
    EXPECT_EQ(catalog_entry_digest(signed_size), catalog_entry_digest(v));
}

TEST(CatalogDigest, MalformedMembersGiveNoDigest) {
    Value good = pinned()[1].value;
    auto with = [&](const char* key, Value val) { return with_member(good, key, std::move(val)); };
    auto without = [&](const char* key) { return without_member(good, key); };
    std::vector<std::pair<const char*, Value>> cases = {
        {"size -1", with("size", -1)},
        {"size 1.5", with("size", 1.5)},
        {"size 2.0", with("size", 2.0)},
        {"size text", with("size", "5")},
        {"drifts object", with("drifts", Value::object())},
        {"path number", with("path", 7)},
        {"whole null", with("whole", nullptr)},
        {"no path", without("path")},
        {"no size", without("size")},
        {"no whole", without("whole")},
        {"no drifts", without("drifts")},
        {"not an object", Value::array({1, 2})},
    };
    for (const auto& [name, v] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(catalog_entry_digest(v).has_value());
        EXPECT_FALSE(catalog_entry_matches("", v));
    }
}

TEST(CatalogDigest, MatchIsExact) {
    const auto cases = pinned();
    const auto& c = cases[0];
    std::string upper = c.digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(catalog_entry_matches(upper, c.value));
    EXPECT_FALSE(catalog_entry_matches(std::string(c.digest) + " ", c.value));
}

TEST(HexDigest, LowercaseSha256) {
    EXPECT_EQ(hex_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- loading and saving ----

std::filesystem::path write_raw(const TempDir& dir, const std::string& bytes) {
    return dir.write("weaves.json", bytes);
}

TEST(CatalogLoad, UnreadableAsJsonTextLoadsEmpty) {
    std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"array", "[]"},
        {"null", "null"},
        {"not json", "{\"a\":"},
        {"invalid utf-8", std::string("{\"") + "\xff\xfe" + "\":1}"},
        {"invalid utf-8 outside strings", std::string("{}\xc3")},
        {"number", "42"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        auto loaded = load_catalog(write_raw(dir, bytes));
        ASSERT_TRUE(loaded) << loaded.error().debug();
        EXPECT_TRUE(loaded->empty());
    }
    TempDir dir;
    auto missing = load_catalog(dir / "weaves.json");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

TEST(CatalogLoad, OtherReadFailuresAreReturned) {
    TempDir dir;
    std::filesystem::create_directory(dir / "weaves.json");
    auto as_dir = load_catalog(dir / "weaves.json");
    ASSERT_FALSE(as_dir);
    EXPECT_EQ(as_dir.error().kind(), ErrorKind::IsADirectory);

    if (::geteuid() != 0) {
        auto file = write_raw(dir, "{}");
        std::filesystem::remove(dir / "weaves.json");
        file = write_raw(dir, "{}");
        ::chmod(file.c_str(), 0);
        auto denied = load_catalog(file);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().kind(), ErrorKind::PermissionDenied);
    }
}

TEST(CatalogLoad, KeepsOnlyEntriesUnderTheirOwnDigest) {
    auto cases = pinned();
    Value file = Value::object();
    file[cases[0].digest] = cases[0].value;  // correct
    Value noted = cases[2].value;
    noted["note"] = "kept";
    file[cases[2].digest] = noted;  // correct, with an extra member
    std::string upper = cases[1].digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    file[upper] = cases[1].value;                // uppercase key: dropped
    file[cases[3].digest] = cases[1].value;      // another weave's key: dropped
    Value broken = cases[0].value;
    broken["size"] = -1;
    file["x"] = broken;                          // no digest: dropped
    TempDir dir;
    auto path = write_raw(dir, json::dump(file));
    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->find(cases[0].digest), cases[0].value);
    EXPECT_EQ(loaded->find(cases[2].digest), noted);
    // Loading does not rewrite the file.
    EXPECT_EQ(TempDir::read(path), json::dump(file));
}

TEST(CatalogLoad, KeyGivenTwiceKeepsItsLastValue) {
    auto c = pinned()[1];
    std::string bad = json::dump(pinned()[0].value);
    std::string good = json::dump(c.value);
    TempDir dir;
    auto loaded = load_catalog(write_raw(dir, "{\"" + std::string(c.digest) + "\":" + bad + ",\"" +
                                                   c.digest + "\":" + good + "}"));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->find(c.digest), c.value);
}

TEST(CatalogSave, CompactSortedAndRoundTrips) {
    TempDir dir;
    auto path = dir / "weaves.json";
    ASSERT_TRUE(save_catalog(path, {}));
    EXPECT_EQ(TempDir::read(path), "{}");

    Catalog catalog;
    for (const auto& c : pinned()) catalog.insert_or_assign(c.digest, c.value);
    Value noted = pinned()[0].value;
    noted["note"] = "survives";
    catalog.insert_or_assign(pinned()[0].digest, noted);
    ASSERT_TRUE(save_catalog(path, catalog));
    std::string text = TempDir::read(path);
    EXPECT_EQ(text.find_first_of(" \n"), text.find("docs/a b") + 6);  // the only blank is in a path
    EXPECT_EQ(text.substr(0, 69), "{\"5a8febb4fd2fec663340d218192501589069bcb12d9c9962e085813724ce3ce0\":{");
    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, catalog);
    // No temporary file is left beside it.
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    EXPECT_EQ(n, 1u);
}

// The writer checks each entry as it writes and seals a file whose entries all match their keys;
// a reader trusts only a seal that still matches the text, and checks every entry otherwise.
TEST(CatalogSave, OnlyAMatchingSealSparesTheChecks) {
    auto c = pinned();
    TempDir dir;
    auto path = dir / "weaves.json";
    Catalog good = pinned_catalog();
    ASSERT_TRUE(save_catalog(path, good));
    const std::string sealed = TempDir::read(path);
    ASSERT_TRUE(sealed.ends_with("\"}"));
    ASSERT_NE(sealed.find(",\"\":\""), std::string::npos);
    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, good);

    // An entry that is not under its own digest: written, left unsealed, dropped on reading.
    Catalog mixed = good;
    mixed.insert_or_assign(c[0].digest, c[1].value);
    ASSERT_TRUE(save_catalog(path, mixed));
    EXPECT_EQ(TempDir::read(path).find(",\"\":\""), std::string::npos);
    loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), c.size() - 1);
    EXPECT_FALSE(loaded->contains(c[0].digest));

    // A sealed file changed afterwards (here an entry's size) no longer matches its seal.
    std::string edited = sealed;
    auto at = edited.find("\"size\":5,");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 9, "\"size\":6,");
    loaded = load_catalog(write_raw(dir, edited));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), c.size() - 1);
    EXPECT_FALSE(loaded->contains(c[0].digest));
}

TEST(CatalogSave, FailureLeavesThePreviousFile) {
    TempDir dir;
    auto sub = dir / "state";
    std::filesystem::create_directory(sub);
    auto path = sub / "weaves.json";
    ASSERT_TRUE(save_catalog(path, {}));
    // A directory in place of the target makes the final rename fail.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::ofstream(path / "inside") << "x";
    Catalog catalog;
    catalog.insert_or_assign(pinned()[0].digest, pinned()[0].value);
    EXPECT_FALSE(save_catalog(path, catalog));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::exists(path / "inside"));
}

// A sealed file is kept as the text it holds: saved again, it comes out byte for byte the same,
// and its entries read back as the values that were saved.
TEST(CatalogSave, SealedFileLoadsAsItsOwnText) {
    auto c = pinned();
    TempDir dir;
    auto path = dir / "weaves.json";
    Catalog good = pinned_catalog();
    ASSERT_TRUE(save_catalog(path, good));
    const std::string sealed = TempDir::read(path);
    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    for (const auto& p : c) EXPECT_EQ(loaded->find(p.digest), p.value) << p.name;
    auto again = dir / "again.json";
    ASSERT_TRUE(save_catalog(again, *loaded));
    EXPECT_EQ(TempDir::read(again), sealed);

    // An entry added to a loaded catalog joins the others in key order, and the file stays sealed.
    Value added = weave("new.txt", 0, rep("12", 32), Value::array());
    std::string digest = *catalog_entry_digest(added);
    loaded->insert_or_assign(digest, added);
    ASSERT_TRUE(save_catalog(again, *loaded));
    good.insert_or_assign(digest, added);
    ASSERT_TRUE(save_catalog(path, good));
    EXPECT_EQ(TempDir::read(again), TempDir::read(path));
    EXPECT_NE(TempDir::read(path).find(",\"\":\""), std::string::npos);

    // An entry replaced in a loaded catalog counts once and reads as its new value; not under its
    // own digest, it leaves the file unsealed and is dropped on reading.
    loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    const std::size_t n = loaded->size();
    loaded->insert_or_assign(c[0].digest, c[1].value);
    loaded->insert_or_assign(c[0].digest, c[1].value);
    EXPECT_EQ(loaded->size(), n);
    EXPECT_EQ(loaded->find(c[0].digest), c[1].value);
    EXPECT_FALSE(*loaded == good);
    ASSERT_TRUE(save_catalog(again, *loaded));
    EXPECT_EQ(TempDir::read(again).find(",\"\":\""), std::string::npos);
    auto reread = load_catalog(again);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->size(), n - 1);
    EXPECT_FALSE(reread->contains(c[0].digest));
    loaded->clear();
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(loaded->contains(c[1].digest));

    // A matching seal over text in another layout (blanks, here) is trusted all the same.
    std::string body = "{ \"" + std::string(c[1].digest) + "\" : " + json::dump(c[1].value);
    std::string spaced = body + ",\"\":\"" + hex_digest(body) + "\"}";
    loaded = load_catalog(write_raw(dir, spaced));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->find(c[1].digest), c[1].value);

    // Entries of every short length are read back from the file as they stand (a read of under
    // 30 bytes once came back longer than asked, and such an entry was then not found).
    std::map<std::string, std::string> shorts;
    shorts[hex_digest("short 2")] = "{}";
    for (std::size_t length = 8; length <= 40; ++length)
        shorts[hex_digest("short " + std::to_string(length))] = "{\"a\":\"" + std::string(length - 8, 'x') + "\"}";
    std::string members = "{";
    for (const auto& [key, text] : shorts) members += (members.size() > 1 ? ",\"" : "\"") + key + "\":" + text;
    loaded = load_catalog(write_raw(dir, members + ",\"\":\"" + hex_digest(members) + "\"}"));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), shorts.size());
    for (const auto& [key, text] : shorts) EXPECT_EQ(loaded->find(key), Value::parse(text)) << text;
}

// A sealed file of thousands of entries (large enough that its seal is checked beside the split
// and its keys are looked up by their first digits) finds each of its keys and nothing else; with
// one byte changed behind the seal, each entry is checked and only the changed one is dropped.
TEST(CatalogLoad, LargeSealedFileFindsEveryKeyAndNoOther) {
    TempDir dir;
    auto path = dir / "weaves.json";
    Catalog made;
    std::vector<std::pair<std::string, Value>> entries;
    for (int i = 0; i < 6000; ++i) {
        Value chunk = Value::object();
        chunk["bytes"] = 4096;
        chunk["digest"] = hex_digest("chunk " + std::to_string(i));
        Value v = weave("folder " + std::to_string(i / 100) + "/a rather long file name " + std::to_string(i) + ".txt",
                        4096, hex_digest("body " + std::to_string(i)), Value::array({chunk}));
        std::string digest = *catalog_entry_digest(v);
        made.insert_or_assign(digest, v);
        entries.emplace_back(std::move(digest), std::move(v));
    }
    ASSERT_TRUE(save_catalog(path, made));
    const std::string sealed = TempDir::read(path);
    ASSERT_GT(sealed.size(), std::size_t{1} << 20);

    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), entries.size());
    for (const auto& [digest, value] : entries) {
        auto found = loaded->locate(digest);
        ASSERT_TRUE(found) << digest;
        EXPECT_EQ(loaded->plain_whole(*found), value["whole"].get<std::string>());
        std::string other = digest;
        other.back() = other.back() == '0' ? '1' : '0';
        if (!std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == other; }))
            EXPECT_FALSE(loaded->contains(other)) << other;
    }
    std::string upper = entries[0].first;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& absent : {std::string(), std::string("a"), std::string("zz"), upper, std::string(64, 'f'),
                                      std::string(64, '0'), entries[0].first + "0", entries[0].first.substr(0, 63)})
        EXPECT_FALSE(loaded->contains(absent)) << absent;
    EXPECT_TRUE(*loaded == made);

    // A path text changed behind the seal: the file is read as JSON, entry by entry.
    std::string changed = sealed;
    const std::size_t at = changed.find("a rather long file name 4321.txt");
    ASSERT_NE(at, std::string::npos);
    changed[at] = 'A';
    auto checked = load_catalog(write_raw(dir, changed));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->size(), entries.size() - 1);
    for (const auto& [digest, value] : entries)
        EXPECT_EQ(checked->contains(digest), value["path"] != "folder 43/a rather long file name 4321.txt") << digest;
}

// `n` one-chunk weaves of distinct paths, each under its digest.
std::vector<std::pair<std::string, Value>> many_weaves(int n, const std::string& tag = "") {
    std::vector<std::pair<std::string, Value>> out;
    for (int i = 0; i < n; ++i) {
        Value chunk = Value::object();
        chunk["bytes"] = 4096;
        chunk["digest"] = hex_digest(tag + "chunk " + std::to_string(i));
        Value v = weave(tag + "folder " + std::to_string(i / 100) + "/file " + std::to_string(i) + ".txt", 4096 + i,
                        hex_digest(tag + "body " + std::to_string(i)), Value::array({chunk}));
        std::string digest = *catalog_entry_digest(v);
        out.emplace_back(std::move(digest), std::move(v));
    }
    return out;
}

// `entries` saved as "weaves.json" in `dir` (sealed) and loaded again.
Catalog saved_and_loaded(const TempDir& dir, const std::vector<std::pair<std::string, Value>>& entries) {
    Catalog made;
    for (const auto& [digest, value] : entries) made.insert_or_assign(digest, value);
    EXPECT_TRUE(save_catalog(dir / "weaves.json", made));
    auto loaded = load_catalog(dir / "weaves.json");
    EXPECT_TRUE(loaded);
    return loaded ? std::move(*loaded) : Catalog();
}

// Overwrites bytes of `file` where they lie, keeping its inode.
void overwrite_in_place(const std::filesystem::path& file, std::size_t at, const std::string& bytes) {
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// The entries of a sealed file are read again from the file the load opened: after the file is
// replaced by a save, they still read as what was loaded; where the file is changed in place
// behind its seal, a changed entry reads as no entry (its outline, taken at the load, stays),
// the others as before, and a save leaves the changed one out.
TEST(CatalogLoad, EntriesAreReadBackFromTheFileTheLoadOpened) {
    auto entries = many_weaves(50);
    Value noted = entries[7].second;
    noted["note"] = "Zq\u00e9 \"quoted\"";  // not plain: its outline is read from its text
    entries[7].second = noted;
    Catalog made;
    for (const auto& [digest, value] : entries) made.insert_or_assign(digest, value);
    TempDir dir;
    auto path = dir / "weaves.json";
    ASSERT_TRUE(save_catalog(path, made));
    const std::string sealed = TempDir::read(path);
    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded);

    // Replaced by another catalog's save (a new file renamed over it).
    Catalog other;
    for (const auto& [digest, value] : many_weaves(5, "other ")) other.insert_or_assign(digest, value);
    ASSERT_TRUE(save_catalog(path, other));
    ASSERT_NE(TempDir::read(path), sealed);
    for (const auto& [digest, value] : entries) {
        EXPECT_EQ(loaded->find(digest), value) << digest;
        auto read = loaded->weave(digest);
        ASSERT_TRUE(read && *read) << digest;
        EXPECT_EQ(**read, *weave::Weave::from_json(value));
        EXPECT_EQ(loaded->outline(digest)->path, value["path"].get<std::string>());
    }
    auto again = dir / "again.json";
    ASSERT_TRUE(save_catalog(again, *loaded));
    EXPECT_EQ(TempDir::read(again), sealed);

    // Changed in place: one plain entry's chunk digest, and the entry that is not plain.
    ASSERT_TRUE(save_catalog(path, made));
    loaded = load_catalog(path);
    ASSERT_TRUE(loaded);
    const std::string& plain_key = entries[3].first;
    const std::string chunk = entries[3].second["drifts"][0]["digest"].get<std::string>();
    const std::size_t chunk_at = sealed.find(chunk);
    ASSERT_NE(chunk_at, std::string::npos);
    overwrite_in_place(path, chunk_at, chunk[0] == '0' ? "1" : "0");
    const std::size_t note_at = sealed.find("Zq");
    ASSERT_NE(note_at, std::string::npos);
    overwrite_in_place(path, note_at, "ZQ");
    for (const auto& [digest, value] : entries) {
        SCOPED_TRACE(digest);
        const bool changed = digest == plain_key || digest == entries[7].first;
        EXPECT_EQ(loaded->find(digest), changed ? std::nullopt : std::optional<Value>(value));
        EXPECT_EQ(loaded->weave(digest).has_value(), !changed);
        EXPECT_EQ(loaded->outline(digest).has_value(), digest != entries[7].first);
    }
    auto outline = loaded->outline(plain_key);
    ASSERT_TRUE(outline);
    EXPECT_EQ(outline->whole, entries[3].second["whole"].get<std::string>());
    ASSERT_TRUE(save_catalog(again, *loaded));
    auto reread = load_catalog(again);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->size(), entries.size() - 2);
    EXPECT_FALSE(reread->contains(plain_key));
    EXPECT_FALSE(reread->contains(entries[7].first));
    EXPECT_NE(TempDir::read(again).find(",\"\":\""), std::string::npos);
}

// Entries stored in a loaded catalog, thousands of them in no order, some replacing loaded ones
// and some stored twice, read as the last value stored under each key and are saved in key
// order: the text a plain ordered map of the same entries gives.
TEST(CatalogStore, ManyEntriesStoredSinceAreSavedInKeyOrder) {
    auto loaded_entries = many_weaves(1500, "loaded ");
    TempDir dir;
    auto path = dir / "weaves.json";
    std::optional<Catalog> loaded = saved_and_loaded(dir, loaded_entries);
    ASSERT_EQ(loaded->size(), loaded_entries.size());

    std::map<std::string, std::string> want;
    for (const auto& [digest, value] : loaded_entries) want[digest] = json::dump(value);
    auto stored = many_weaves(3000, "stored ");
    std::reverse(stored.begin(), stored.end());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto& [digest, value] = stored[i];
        loaded->insert_weave_text(digest, json::dump(value));
        want[digest] = json::dump(value);
        if (i % 10 == 0) {
            // A loaded entry's key given another weave: not its own digest, so the save is unsealed.
            const auto& replaced = loaded_entries[i / 10].first;
            loaded->insert_or_assign(replaced, value);
            want[replaced] = json::dump(value);
        }
        if (i % 7 == 1) {
            // The entry stored just before, stored again with this weave.
            loaded->insert_or_assign(stored[i - 1].first, value);
            want[stored[i - 1].first] = json::dump(value);
        }
    }
    ASSERT_EQ(loaded->size(), want.size());
    for (const auto& [digest, text] : want) EXPECT_EQ(loaded->find(digest), Value::parse(text)) << digest;
    std::string text = "{";
    for (const auto& [digest, entry] : want) text += (text.size() > 1 ? ",\"" : "\"") + digest + "\":" + entry;
    text += "}";
    ASSERT_TRUE(save_catalog(path, *loaded));
    EXPECT_EQ(TempDir::read(path), text);
}

// The lookups a pass makes from several threads at once find what one thread finds.
TEST(CatalogLoad, ConstLookupsFromSeveralThreadsAgree) {
    auto entries = many_weaves(3000);
    TempDir dir;
    const Catalog catalog = saved_and_loaded(dir, entries);
    ASSERT_EQ(catalog.size(), entries.size());
    std::vector<int> bad(4, 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < bad.size(); ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < entries.size() * 2; i += 1 + t) {
                    const auto& [digest, value] = entries[i % entries.size()];
                    auto found = catalog.locate(digest);
                    auto whole = found ? catalog.plain_whole(*found) : std::nullopt;
                    auto outline = found ? catalog.outline(*found) : std::nullopt;
                    auto read = i % 7 == 0 ? catalog.find(digest) : std::optional<Value>(value);
                    if (!whole || *whole != value["whole"].get<std::string>() || !outline ||
                        outline->path != value["path"].get<std::string>() || outline->size != value["size"] ||
                        read != value)
                        ++bad[t];
                }
            });
    }
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// `members` (each `"key":value`) as the body of a file sealed over it, over `sealed_over` when
// given, or with a seal that matches nothing.
std::string sealed_body(const std::vector<std::string>& members, bool matching = true,
                        const std::vector<std::string>* sealed_over = nullptr) {
    auto body = [](const std::vector<std::string>& m) {
        std::string out = "{";
        for (std::size_t i = 0; i < m.size(); ++i) out += (i ? "," : "") + m[i];
        return out;
    };
    const std::string seal = !matching ? std::string(64, '0') : hex_digest(body(sealed_over ? *sealed_over : members));
    return body(members) + ",\"\":\"" + seal + "\"}";
}

// Each key's entry reads alike in both catalogs.
void expect_same_entries(const Catalog& loaded, const Catalog& expected,
                         const std::vector<std::pair<std::string, Value>>& entries, const std::string& name) {
    EXPECT_EQ(loaded.size(), expected.size()) << name;
    EXPECT_TRUE(loaded == expected) << name;
    for (const auto& [digest, value] : entries) {
        ASSERT_EQ(loaded.find(digest), expected.find(digest)) << name << " " << digest;
        auto a = loaded.outline(digest), b = expected.outline(digest);
        ASSERT_EQ(a.has_value(), b.has_value()) << name << " " << digest;
        if (a)
            EXPECT_TRUE(a->path == b->path && a->whole == b->whole && a->plain_weave == b->plain_weave &&
                        a->size == b->size)
                << name << " " << digest;
    }
}

// A large sealed file is split in parts on several threads: whatever its entries hold (texts that
// look like the start of a member, escapes, entries larger than a part's reads), the catalog is
// the one a split from the start gives, which entry wins for a key given twice and what is left out
// included.
TEST(CatalogLoad, SplitInPartsIsTheSplitFromTheStart) {
    TempDir dir;
    const std::string head = "\"" + hex_digest("a member's head") + "\":{";
    // The last: every entry holds such a text, so that no part but the first begins where a member does.
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        std::vector<std::pair<std::string, Value>> entries;
        const int n = 3500 + static_cast<int>(random() % 5000);
        for (int i = 0; i < n; ++i) {
            Value chunk = Value::object();
            chunk["bytes"] = 1 + random() % 100000;
            chunk["digest"] = hex_digest(std::to_string(seed) + " chunk " + std::to_string(i));
            std::string path = "dir " + std::to_string(i % 50) + "/file " + std::to_string(i);
            Value v;
            switch (seed == 4 ? 0 : random() % 8) {
            case 0:  // a member whose value holds what reads as the head of a catalog member
                v = weave(path, 7, rep("ab", 32), Value::array({chunk}));
                v["x"] = json::parse("{\"y\":{}," + head + "\"z\":2}}").value();
                break;
            case 1:  // the same bytes in a path, where they are escaped
                v = weave(path + "}," + head, 7, rep("cd", 32), Value::array({chunk}));
                break;
            case 2:  // text beyond ASCII and controls
                v = weave(path + " caf\u00e9 \U0001F600\n", 9, rep("ef", 32), Value::array({chunk}));
                break;
            case 3:  // an encrypted chunk: not plain
                chunk["nonce"] = "00";
                v = weave(path, 3, rep("01", 32), Value::array({chunk}));
                break;
            case 4:  // now and then, an entry larger than a part's reads
                v = weave(random() % 64 == 0 ? std::string(200000, 'p') + path : path, 5, rep("23", 32),
                          Value::array({chunk, chunk}));
                break;
            default:
                v = weave(path, 4096 + i, hex_digest(std::to_string(i)), Value::array({chunk}));
            }
            std::string digest = *catalog_entry_digest(v);
            entries.emplace_back(std::move(digest), std::move(v));
        }
        Catalog made;
        for (const auto& [digest, value] : entries) made.insert_or_assign(digest, value);
        Catalog loaded = saved_and_loaded(dir, entries);
        const std::string name = "seed " + std::to_string(seed);
        ASSERT_GT(TempDir::read(dir / "weaves.json").size(), std::size_t{1} << 20) << name;
        expect_same_entries(loaded, made, entries, name);
    }

    // Written by hand: one key given twice (its second value with a member more), the pair moved
    // across the middle of the file where the parts meet; an entry whose size was changed behind the
    // seal; a seal that does not match. Each loads as the same members read as JSON text.
    auto entries = many_weaves(5000);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> members;
    for (const auto& [digest, value] : entries) members.push_back("\"" + digest + "\":" + json::dump(value));
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;
    for (std::size_t twice = members.size() / 2 - 4; twice <= members.size() / 2 + 4; ++twice) {
        auto twin = members;
        twin.insert(twin.begin() + static_cast<std::ptrdiff_t>(twice) + 1,
                    "\"" + entries[twice].first + "\":" + json::dump(with_member(entries[twice].second, "note", "second")));
        cases.emplace_back("key given twice at " + std::to_string(twice), std::move(twin));
    }
    auto resized = members;
    const std::size_t at = resized[2600].find("\"size\":");
    resized[2600][at + 7] = resized[2600][at + 7] == '9' ? '8' : '9';
    cases.emplace_back("size changed behind the seal", resized);
    for (const auto& [name, body] : cases) {
        const bool behind = &body == &cases.back().second;
        auto loaded = load_catalog(write_raw(dir, sealed_body(body, true, behind ? &members : nullptr)));
        auto read_as_text = load_catalog(write_raw(dir, sealed_body(body, /*matching=*/false)));
        ASSERT_TRUE(loaded && read_as_text) << name;
        expect_same_entries(*loaded, *read_as_text, entries, name);
    }
    auto twice = load_catalog(write_raw(dir, sealed_body(cases[0].second)));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), entries.size());
    EXPECT_EQ(twice->find(entries[members.size() / 2 - 4].first),
              with_member(entries[members.size() / 2 - 4].second, "note", "second"));
    auto changed = load_catalog(write_raw(dir, sealed_body(resized, true, &members)));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->size(), entries.size() - 1);
    EXPECT_FALSE(changed->contains(entries[2600].first));

    // A damaged tail: not sealed, not JSON text.
    std::string cut = sealed_body(members);
    cut.resize(cut.size() - 40);
    auto damaged = load_catalog(write_raw(dir, cut));
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->empty());
}

// `digest` read as a 256-bit number raised by `step` (+1 or -1), or nothing past either end.
std::optional<std::string> next_key(std::string digest, int step) {
    for (auto c = digest.rbegin(); c != digest.rend(); ++c) {
        const int d = (*c <= '9' ? *c - '0' : *c - 'a' + 10) + step;
        *c = "0123456789abcdef"[(d + 16) % 16];
        if (d >= 0 && d < 16) return digest;
    }
    return std::nullopt;
}

// A sealed file large enough to be split in several parts is read as one catalog wherever the
// parts meet: every key is found where it lies and the keys just above and below it are not,
// a found entry stays found while others are stored around it, and with every other entry
// replaced (the odd ones, then the even ones) and a key stored just above each of the others,
// a save writes what an ordered map of the same entries gives.
TEST(CatalogLoad, SplitPartsReadAsOneCatalog) {
    auto entries = many_weaves(9000);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    TempDir dir;
    auto path = dir / "weaves.json";
    for (const std::size_t replaced : {1u, 0u}) {
        const std::string name = replaced ? "odd replaced" : "even replaced";
        Catalog loaded = saved_and_loaded(dir, entries);
        ASSERT_GT(TempDir::read(path).size(), std::size_t{2} << 20) << name;
        ASSERT_EQ(loaded.size(), entries.size()) << name;
        std::vector<Catalog::Found> found;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [digest, value] = entries[i];
            auto f = loaded.locate(digest);
            ASSERT_TRUE(f) << name << " " << i;
            EXPECT_EQ(loaded.plain_whole(*f), value["whole"].get<std::string>()) << name << " " << i;
            found.push_back(*f);
            for (int step : {-1, 1}) {
                auto near = next_key(digest, step);
                const std::size_t j = i + static_cast<std::size_t>(step);
                if (near && !(j < entries.size() && entries[j].first == *near))
                    EXPECT_FALSE(loaded.contains(*near)) << name << " " << i << " " << step;
            }
        }

        std::map<std::string, std::string> want;
        for (const auto& [digest, value] : entries) want[digest] = json::dump(value);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Value other = with_member(entries[i].second, "note", static_cast<int>(i));
            std::string key = entries[i].first;
            if (i % 2 != replaced) {
                auto above = next_key(key, 1);
                if (!above || want.contains(*above)) continue;
                key = *above;
            }
            loaded.insert_or_assign(key, other);
            want[key] = json::dump(other);
        }
        ASSERT_EQ(loaded.size(), want.size()) << name;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [digest, value] = entries[i];
            if (i % 2 == replaced) {
                EXPECT_EQ(loaded.find(digest), Value::parse(want[digest])) << name << " " << i;
                continue;
            }
            auto outline = loaded.outline(found[i]);
            ASSERT_TRUE(outline) << name << " " << i;
            EXPECT_EQ(outline->path, value["path"].get<std::string>()) << name << " " << i;
            EXPECT_EQ(loaded.plain_whole(found[i]), value["whole"].get<std::string>()) << name << " " << i;
        }
        std::string text = "{";
        for (const auto& [digest, entry] : want) text += (text.size() > 1 ? ",\"" : "\"") + digest + "\":" + entry;
        text += "}";
        ASSERT_TRUE(save_catalog(path, loaded)) << name;
        EXPECT_EQ(TempDir::read(path), text) << name;
    }
}

bool lower_hex_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The wholes of the entries of the file at `path` for the digests `asked`, as the read compares
// them: each place whose entry the loaded catalog's `locate` and `plain_whole` give a whole is
// asked about with that whole, and no other place is; every other place it asks about agrees and
// the rest do not. The kinds of entry found (no entry, none plain, a hex whole, a whole of
// other text) are counted into `kinds`.
void expect_wholes_as_loaded(const std::filesystem::path& path, const std::vector<std::optional<std::string>>& asked,
                             const std::string& name, std::map<std::string, int>* kinds = nullptr) {
    std::vector<std::optional<std::string>> given(asked.size());
    std::vector<int> calls(asked.size());
    auto wholes = CatalogWholes::read(
        path, asked.size(),
        [&](std::size_t i) { return asked[i] ? std::optional<std::string_view>(*asked[i]) : std::nullopt; },
        [&](std::size_t i, std::string_view whole) {
            given[i] = std::string(whole);
            ++calls[i];
            return i % 2 == 0;
        });
    ASSERT_TRUE(wholes) << name;
    auto loaded = load_catalog(path);
    ASSERT_TRUE(loaded) << name;
    ASSERT_EQ(wholes->size(), asked.size()) << name;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        auto found = asked[i] ? loaded->locate(*asked[i]) : std::nullopt;
        auto want = found ? loaded->plain_whole(*found) : std::nullopt;
        EXPECT_EQ(calls[i] > 0, want.has_value()) << name << " " << i;
        ASSERT_EQ(given[i].has_value(), want.has_value()) << name << " " << i;
        if (want) EXPECT_EQ(*given[i], want->view()) << name << " " << i;
        EXPECT_EQ(wholes->agrees(i), want && i % 2 == 0) << name << " " << i;
        if (kinds)
            ++(*kinds)[!found ? "none" : !want ? "not plain" : want->view().size() == 64 && lower_hex_text(want->view()) ? "hex" : "text"];
    }
}

// The wholes of chosen entries, read from a sealed file without loading it, are what the loaded
// catalog gives of them: a file split on several threads (also one whose parts do not begin where
// members do, so that it is split again from the start) and a small one; wholes of hex digits and
// of other text, entries not plain, digests absent, not digests, or asked twice. A file the load
// reads as JSON text gives nothing, and a missing one no entry.
TEST(CatalogWholes, AreWhatTheLoadedCatalogGives) {
    TempDir dir;
    auto path = dir / "weaves.json";
    // Every other entry a large one whose value holds, behind a long text, what reads as the head
    // of a catalog member: a part guessed to begin there does not split.
    const std::string fake = "\"" + hex_digest("a member's head") + "\":{";
    auto entries_of = [&](int n, bool fakes) {
        std::vector<std::pair<std::string, Value>> out;
        for (int i = 0; i < n; ++i) {
            Value chunk = Value::object();
            chunk["bytes"] = 4096;
            chunk["digest"] = hex_digest("chunk " + std::to_string(i));
            std::string whole = hex_digest("body " + std::to_string(i));
            if (i % 11 == 3) whole = "not hex " + std::to_string(i);
            if (i % 13 == 5) whole = std::string(64, 'A');
            if (i == 22) whole = std::string(70000, 'w');  // too long to be held: not plain
            Value v = weave("folder " + std::to_string(i / 100) + "/file " + std::to_string(i), 4096, whole,
                            Value::array({chunk}));
            if (i % 17 == 7) v["drifts"][0]["nonce"] = "00";  // not plain
            if (i % 19 == 2) v["path"] = "quoted \"" + std::to_string(i) + "\"";  // escaped: not plain
            if (fakes && i % 2 == 1)
                v["a"] = json::parse("{\"\":{\"pad\":\"" + std::string(3000, 'p') + "\"}," + fake + "\"z\":2}}").value();
            std::string digest = *catalog_entry_digest(v);
            out.emplace_back(std::move(digest), std::move(v));
        }
        return out;
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, Value>> entries;
        std::size_t at_least;  // the file's size
    };
    std::vector<Case> cases;
    cases.push_back({"split on threads", entries_of(9000, false), std::size_t{2} << 20});
    cases.push_back({"parts that do not split", entries_of(2000, true), std::size_t{2} << 20});
    cases.push_back({"small", entries_of(40, false), 0});
    for (const Case& c : cases) {
        Catalog made;
        for (const auto& [digest, value] : c.entries) made.insert_or_assign(digest, value);
        ASSERT_TRUE(save_catalog(path, made)) << c.name;
        const std::string text = TempDir::read(path);
        ASSERT_GE(text.size(), c.at_least) << c.name;
        ASSERT_NE(text.find(",\"\":\""), std::string::npos) << c.name;  // sealed
        std::vector<std::optional<std::string>> asked;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const std::string& digest = c.entries[i].first;
            asked.emplace_back(digest);
            if (i % 5 == 0) asked.emplace_back(next_key(digest, 1));  // absent (or nothing past the end)
            if (i % 7 == 0) asked.emplace_back(std::nullopt);
            if (i % 9 == 0) asked.emplace_back(c.entries[(i * 7919) % c.entries.size()].first);  // asked twice
        }
        std::string upper = c.entries[0].first;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (std::string other : {std::string(), std::string("zz"), upper, c.entries[0].first + "0", std::string(64, '0'),
                                  std::string(64, 'f')})
            asked.emplace_back(other);
        std::map<std::string, int> kinds;
        expect_wholes_as_loaded(path, asked, c.name, &kinds);
        for (const char* kind : {"none", "not plain", "hex", "text"}) EXPECT_GT(kinds[kind], 0) << c.name << " " << kind;
    }

    // Read as JSON text by the load: nothing, whatever the load then finds.
    const std::vector<std::pair<std::string, Value>> entries = entries_of(9000, false);
    Catalog made;
    for (const auto& [digest, value] : entries) made.insert_or_assign(digest, value);
    ASSERT_TRUE(save_catalog(path, made));
    const std::string sealed = TempDir::read(path);
    const std::size_t path_at = sealed.find("folder 43/file 4321");
    ASSERT_NE(path_at, std::string::npos);
    std::string behind = sealed, cut = sealed;
    behind[path_at] = 'F';
    cut.resize(cut.size() - 40);
    Catalog stray = made;
    stray.insert_or_assign(std::string(64, '0'), entries[0].second);  // not under its own digest
    const std::string body = "{ \"" + entries[0].first + "\" : " + json::dump(entries[0].second);
    std::vector<std::pair<std::string, std::string>> unread{
        {"changed behind its seal", behind},
        {"damaged", cut},
        {"sealed over text in another layout", body + ",\"\":\"" + hex_digest(body) + "\"}"},
        {"not JSON", "{not json"},
        {"empty", ""},
    };
    ASSERT_TRUE(save_catalog(dir / "unsealed.json", stray));
    unread.emplace_back("unsealed", TempDir::read(dir / "unsealed.json"));
    auto ask_all = [&](std::size_t i) { return std::optional<std::string_view>(entries[i].first); };
    auto any_whole = [](std::size_t, std::string_view) { return true; };
    for (const auto& [name, bytes] : unread) {
        write_raw(dir, bytes);
        EXPECT_FALSE(CatalogWholes::read(path, entries.size(), ask_all, any_whole)) << name;
        EXPECT_TRUE(load_catalog(path)) << name;
    }
    std::filesystem::create_directory(dir / "a folder");
    EXPECT_FALSE(CatalogWholes::read(dir / "a folder", entries.size(), ask_all, any_whole));

    // Missing: no entries, as the empty catalog the load gives.
    auto missing = CatalogWholes::read(dir / "missing.json", entries.size(), ask_all, any_whole);
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_FALSE(missing->agrees(i)) << i;
}

// The outline of an entry says what reading its value would: its texts, and whether it reads as a
// weave that asks for no decryption key; read as a weave, an entry is what its value reads as.
// Held in memory or read from a sealed file, alike.
TEST(CatalogOutline, AgreesWithReadingTheValue) {
    Value chunk = Value::object();
    chunk["digest"] = D;
    chunk["bytes"] = 5;
    auto with_chunk = [&](const char* key, Value v) {
        return weave("a.txt", 5, rep("ab", 32), Value::array({with_member(chunk, key, std::move(v))}));
    };
    auto plain = weave("dir/a.txt", 5, rep("ab", 32), Value::array({chunk, chunk}));
    auto with = [&](const char* key, Value v) { return with_member(plain, key, std::move(v)); };
    auto without = [&](const char* key) { return without_member(plain, key); };
    Value array_chunk = Value::array({D, 5, nullptr, nullptr, nullptr, nullptr});
    std::vector<std::pair<const char*, Value>> cases = {
        {"plain", plain},
        {"no chunks", weave("e", 0, rep("cd", 32), Value::array())},
        {"served with its id", with("id", std::string(64, 'f'))},
        {"numeric extra member", with("rev", 7)},
        {"nested extra member", with("note", Value{{"a", Value::array({1})}})},
        {"escaped path", with("path", "a \"quoted\"\\name\n")},
        {"accented path", with("path", "caf\u00e9/\U0001F600.txt")},
        {"escape after a long run", with("path", "abcdefghijklmnopq\"rstuvwxyz/0123456789")},
        {"control after a long run", with("path", "abcdefghijklmnopqrstuvw\x01xyz")},
        {"long accented path", with("path", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9/\u4e2d\u4e2d\u4e2d.txt")},
        {"largest size", with("size", std::uint64_t{18446744073709551615u})},
        {"size zero", with("size", 0)},
        {"signed size", with("size", std::int64_t{5})},
        {"negative size", with("size", -5)},
        {"fractional size", with("size", 5.0)},
        {"size as text", with("size", "5")},
        {"whole a number", with("whole", 7)},
        {"uppercase whole", with("whole", rep("AB", 32))},
        {"short whole", with("whole", "abc")},
        {"empty path", with("path", "")},
        {"path null", with("path", nullptr)},
        {"no path", without("path")},
        {"no size", without("size")},
        {"no whole", without("whole")},
        {"no drifts", without("drifts")},
        {"drifts an object", with("drifts", Value::object())},
        {"chunk nonce", with_chunk("nonce", "n")},
        {"chunk nonce null", with_chunk("nonce", nullptr)},
        {"chunk compressed false", with_chunk("compressed", false)},
        {"chunk plain_bytes", with_chunk("plain_bytes", 5)},
        {"chunk e2ee", with_chunk("e2ee", 1)},
        {"chunk e2ee too large", with_chunk("e2ee", std::uint64_t{1} << 40)},
        {"chunk extra member", with_chunk("tag", "x")},
        {"chunk bytes negative", with_chunk("bytes", -1)},
        {"chunk digest a number", with_chunk("digest", 3)},
        {"chunk in array form", weave("a.txt", 5, rep("ab", 32), Value::array({array_chunk}))},
        {"chunk not a record", weave("a.txt", 5, rep("ab", 32), Value::array({"x"}))},
        {"empty chunk", weave("a.txt", 5, rep("ab", 32), Value::array({Value::object()}))},
    };
    Catalog held;
    for (const auto& [name, v] : cases) held.insert_or_assign(name, v);
    held.insert_or_assign("array", Value::array({1}));
    held.insert_or_assign("text", "x");
    // Saved with keys that are no digests, the file is not sealed and would lose them all: the
    // sealed copy is written by hand.
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < cases.size(); ++i) order.emplace_back(hex_digest(cases[i].first), i);
    std::sort(order.begin(), order.end());
    std::string body = "{";
    for (const auto& [digest, i] : order) {
        if (body.size() > 1) body += ',';
        body += json::dump(Value(digest)) + ":" + json::dump(cases[i].second);
    }
    TempDir dir;
    auto read = load_catalog(write_raw(dir, body + ",\"\":\"" + hex_digest(body) + "\"}"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), cases.size());

    for (const auto& [name, v] : cases) {
        SCOPED_TRACE(name);
        auto w = weave::Weave::from_json(v);
        bool plain_weave = w && w->require_decryption_key(false);
        auto text = [&](const char* key) -> std::optional<std::string> {
            if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
            return v[key].get<std::string>();
        };
        for (const Catalog* catalog : {&held, &*read}) {
            auto got = catalog->outline(catalog == &held ? std::string(name) : hex_digest(name));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->path, text("path"));
            EXPECT_EQ(got->whole, text("whole"));
            EXPECT_EQ(got->plain_weave, plain_weave);
            if (plain_weave) {
                EXPECT_EQ(got->size, w->size);
            }
            // Read as a weave, it is what reading the value gives, failure and all.
            auto read = catalog->weave(catalog == &held ? std::string(name) : hex_digest(name));
            ASSERT_TRUE(read);
            ASSERT_EQ(read->has_value(), w.has_value());
            if (w) {
                EXPECT_EQ(**read, *w);
            } else {
                EXPECT_EQ(read->error().message(), w.error().message());
            }
        }
    }
    EXPECT_FALSE(held.weave("absent"));
    EXPECT_FALSE(held.outline("array"));
    EXPECT_FALSE(held.outline("text"));
    EXPECT_FALSE(held.outline("absent"));
}

// ---- shared helpers ----

anchor::Entry entry(std::string path, std::optional<std::string> digest) {
    anchor::Entry e;
    e.path = std::move(path);
    e.kind = "file";
    e.weave_digest = std::move(digest);
    return e;
}

TEST(CommonWhole, OnlyForTheSamePathAndDigest) {
    auto c = pinned()[1];
    Catalog catalog;
    catalog.insert_or_assign(c.digest, c.value);
    Value no_whole = c.value;
    no_whole.erase("whole");
    catalog.insert_or_assign("no-whole", no_whole);
    Value numeric_path = c.value;
    numeric_path["path"] = 3;
    catalog.insert_or_assign("numeric-path", numeric_path);

    auto same = entry(c.value["path"], c.digest);
    auto got = common_whole(&same, catalog);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.value["whole"].get<std::string>());

    std::vector<std::pair<const char*, std::optional<anchor::Entry>>> nothing = {
        {"no entry", std::nullopt},
        {"no digest", entry(c.value["path"], std::nullopt)},
        {"digest not in catalog", entry(c.value["path"], std::string(64, 'f'))},
        {"moved file", entry("elsewhere.txt", c.digest)},
        {"no whole", entry(c.value["path"], "no-whole")},
        {"path not text", entry("3", "numeric-path")},
    };
    for (const auto& [name, e] : nothing) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(common_whole(e, catalog).has_value());
    }
}

TEST(StringField, TextOrTheListingError) {
    Value v = Value::parse(R"({"path":"a/b","n":1,"z":null,"o":{}})");
    auto ok = string_field(v, "path");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "a/b");
    for (const char* key : {"n", "z", "o", "missing"}) {
        SCOPED_TRACE(key);
        auto e = string_field(v, key);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.error().message(), std::string("current 条目缺少字符串字段 ") + key);
    }
    EXPECT_FALSE(string_field(Value::array(), "path"));
}

TEST(MarkObserved, ExpectedIdLimitsNonFileEntries) {
    auto make = [](std::string path, std::string kind, std::optional<std::string> id) {
        anchor::Entry e;
        e.path = std::move(path);
        e.kind = std::move(kind);
        e.current_id = std::move(id);
        return e;
    };
    std::vector<anchor::Entry> entries = {
        make("f", "file", "r0"), make("g", "file", std::nullopt), make("d1", "dir", "r1"),
        make("d2", "dir", "r0"), make("d3", "dir", std::nullopt), make("k", "retired-dir", "r1"),
    };
    auto with_expected = entries;
    mark_observed(with_expected, "r2", "r1");
    std::vector<std::optional<std::string>> want = {"r2", "r2", "r2", "r0", std::nullopt, "r2"};
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(with_expected[i].current_id, want[i]) << i;

    auto without = entries;
    mark_observed(without, "r2", std::nullopt);
    for (const auto& e : without) EXPECT_EQ(e.current_id, "r2") << e.path;
}

}  // namespace
}  // namespace vesk::commands
