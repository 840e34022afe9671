// Spelling keys, alias names and the alias set, the volume's case-sensitivity probe, and case
// alignment on a volume that ignores case (the case-folding test volume).
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anchor.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/local_names.h"
#include "commands/names.h"
#include "commands/walk.h"
#include "ignore.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "support/casefold_volume.h"
#include "support/listing_forms.h"
#include "support/round_files.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using local_names::LocalNames;
using testing::CaseFoldVolume;
using testing::TempDir;

// Expands to several statements and leaves `mounted` and `volume` behind, so it goes once, at the
// top of a test body. Both the skip and the failed assertion return from the enclosing function,
// which must therefore return void. `mounted` has to stay in scope for as long as `volume` is
// used, because the path is taken from the object it holds. The last line has no semicolon; the
// caller supplies it.
#define SKIP_WITHOUT_CASEFOLD()                                                         \
    if (auto why = CaseFoldVolume::unavailable()) GTEST_SKIP() << "skipped: " << *why; \
    auto mounted = CaseFoldVolume::mount();                                             \
    ASSERT_TRUE(mounted) << mounted.error().debug();                                    \
    const fs::path volume = (*mounted)->path()

// Creates or truncates the file in binary mode, so the bytes land unchanged. The parent folder
// must already exist, or fopen fails and the assertion ends this helper only, not the calling
// test.
void write_file(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// First ten hex digits of the digest over the whole cloud path, not just the last component, so
// equal file names in two folders get different tags. Expected aliases are built from this instead
// of from alias_name, which keeps the check independent.
std::string tag(std::string_view cloud_path) { return commands::hex_digest(cloud_path).substr(0, 10); }


// The key is compared as exact text: the name is composed to NFC, then lowercased with the full
// Unicode mapping. "A" plus U+0308, for example, first becomes U+00C4 and then U+00E4, the same
// key that the precomposed letter gives.
TEST(SpellingKey, Cases) {
    struct Case {
        std::string name, key;
    } cases[] = {
        {"README.md", "readme.md"},
        {"", ""},
        {"Docs/Report.TXT", "docs/report.txt"},
        {"@[`{AZaz09 ~", "@[`{azaz09 ~"},  // the neighbours of both letter ranges stay
        {"Straße", "straße"},
        {"ΣΑΣ", "σας"},                     // final sigma
        {"ΣΑΣ txt", "σας txt"},
        {"ΣΑΣ.txt", "σασ.txt"},        // "." may sit inside a word: not final
        {"A\u0308", "\u00e4"},              // NFD input is composed first
        {"\u00c4", "\u00e4"},
        {"cafe\u0301.TXT", "caf\u00e9.txt"},
        {"\u0130", "i\u0307"},              // full mapping: one character becomes two
        {"\u00c0B", "\u00e0b"},             // ASCII letters are lowered on the Unicode path too
    };
    for (const auto& c : cases) EXPECT_EQ(names::spelling_key(c.name), c.key) << c.name;

    // The word-at-a-time path agrees with the byte-wise rule for every ASCII byte at every offset.
    for (int c = 1; c < 0x80; ++c)
        for (std::size_t len : {1u, 7u, 8u, 9u, 17u}) {
            // The string is one byte repeated, so each position in it is tested at once. Lengths
            // 7, 8 and 9 lie around an eight-byte word, and 17 is two such words plus one leftover
            // byte. NUL is left out because the loop starts at 1.
            std::string s(len, static_cast<char>(c));
            // In ASCII a lowercase letter lies 32 above its capital: 'A' is 65 and 'a' is 97.
            // Bytes outside A to Z must come back as they were.
            char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
            EXPECT_EQ(names::spelling_key(s), std::string(len, lowered)) << c << " x " << len;
        }
}

// An alias is the stem, then the marker with the tag, then the extension, and it names one
// component: the folder part of the cloud path enters only through the tag. Counter 0 adds
// nothing, while any other value follows the tag after a dash.
TEST(AliasName, ExtensionsBudgetsAndCounters) {
    struct Case {
        std::string cloud;
        std::uint64_t counter;
        std::string alias;
    } cases[] = {
        {"docs/report.txt", 0, "report (同名-" + tag("docs/report.txt") + ").txt"},
        {"docs/report.txt", 1, "report (同名-" + tag("docs/report.txt") + "-1).txt"},
        {"docs/report.txt", 12, "report (同名-" + tag("docs/report.txt") + "-12).txt"},
        {"README", 0, "README (同名-" + tag("README") + ")"},
        {"a/.profile", 0, ".profile (同名-" + tag("a/.profile") + ")"},  // a leading dot alone is no extension
        {".a.b", 0, ".a (同名-" + tag(".a.b") + ").b"},
        {"notes.", 0, "notes (同名-" + tag("notes.") + ")"},  // an empty extension drops its dot
        {"a.tar.gz", 0, "a.tar (同名-" + tag("a.tar.gz") + ").gz"},
        // The extension is cut to 40 bytes, never inside a character.
        {"x." + std::string(39, 'e') + "é", 0, "x (同名-" + tag("x." + std::string(39, 'e') + "é") + ")." + std::string(39, 'e')},
        {"x." + std::string(45, 'e'), 0, "x (同名-" + tag("x." + std::string(45, 'e')) + ")." + std::string(40, 'e')},
    };
    for (const auto& c : cases) EXPECT_EQ(local_names::alias_name(c.cloud, c.counter), c.alias) << c.cloud;

    // A 250-byte stem is cut so that the alias has at most 255 bytes, at a character boundary.
    std::string ascii = std::string(250, 's') + ".txt";
    // The fixed parts take 24 bytes: 9 for " (同名-" (each of the two characters is 3 bytes in
    // UTF-8), 10 for the tag, 1 for ")" and 4 for ".txt". That leaves 255 - 24 = 231 bytes for the
    // stem.
    std::string a = local_names::alias_name(ascii, 0);
    EXPECT_EQ(a.size(), 255u);
    EXPECT_EQ(a, std::string(231, 's') + " (同名-" + tag(ascii) + ").txt");
    std::string greek;
    // Each alpha is 2 bytes, so the stem has 250 bytes, as in the ASCII case, but an odd byte
    // budget can no longer be filled exactly.
    for (int i = 0; i < 125; ++i) greek += "α";
    // Counter 3 adds "-3", so the fixed parts grow to 26 bytes and 229 remain. 114 characters use
    // 228 of them, and 228 + 26 gives the 254 checked below. Cutting at byte 229 would split a
    // character and make the name invalid UTF-8.
    std::string g = local_names::alias_name(greek + ".txt", 3);
    EXPECT_LE(g.size(), 255u);
    EXPECT_TRUE(testing::valid_utf8(g));
    EXPECT_TRUE(g.starts_with("ααα"));
    EXPECT_TRUE(g.ends_with("-3).txt"));
    EXPECT_EQ(g.size(), 254u);  // 229 bytes of room for the stem hold 114 characters
}

// Keys of the map are full cloud paths, values are single local names. Translation replaces a
// component wherever the cloud path up to and including it is a key, so an alias on a folder also
// shows in the paths below it.
TEST(LocalNamesSet, TranslatesBothWaysAndRefusesBadSavedMaps) {
    // "a/x" is keyed by its cloud path even though its parent has an alias too; on disk the two
    // combine to "A (2)/x (3)".
    auto set = LocalNames::from_saved({{"docs/report.txt", "report (1).txt"}, {"a", "A (2)"}, {"a/x", "x (3)"}});
    ASSERT_TRUE(set) << set.error().debug();
    struct Case {
        std::string cloud, disk;
    } cases[] = {
        {"docs/report.txt", "docs/report (1).txt"},
        {"docs/Report.txt", "docs/Report.txt"},
        {"docs", "docs"},
        {"a", "A (2)"},
        {"a/b", "A (2)/b"},
        {"a/x/y", "A (2)/x (3)/y"},
        {"b/a", "b/a"},
    };
    // Each pair is checked in both directions, because a path that does not survive the round trip
    // would attach a disk item to the wrong cloud entry. "b/a" stays as it is: the alias for "a"
    // belongs to the top-level path, not to every component of that name.
    for (const auto& c : cases) {
        EXPECT_EQ(set->disk(c.cloud), c.disk);
        EXPECT_EQ(set->cloud(c.disk), c.cloud);
    }
    // Only the last component is returned, without the aliased parent, and a path without an alias
    // gives its own name.
    EXPECT_EQ(set->visible("a/x"), "x (3)");
    EXPECT_EQ(set->visible("a/y"), "y");
    // The text has its keys in sorted order, so equal maps give equal text. The tests of persist
    // further down compare stored text, not parsed maps.
    EXPECT_EQ(set->stored_text(), R"j({"a":"A (2)","a/x":"x (3)","docs/report.txt":"report (1).txt"})j");
    LocalNames none;
    EXPECT_EQ(none.disk("a/b"), "a/b");
    EXPECT_EQ(none.cloud("a/b"), "a/b");

    // One bad pair is enough to refuse the whole map. In the last row each pair is valid alone,
    // but both resolve to the local path "a/c", so translating back to a cloud path would have two
    // answers.
    std::vector<std::map<std::string, std::string>> refused{
        {{"a/b", "b"}},                    // the alias is the cloud name itself
        {{"a", "x/y"}},                    // not one component
        {{"a", ""}},
        {{"a", ".."}},
        {{"a/./b", "c"}},
        {{"a\\b", "c"}},
        {{"a/b", "c"}, {"a/d", "c"}},      // two cloud names on one local path
    };
    for (const auto& saved : refused) {
        auto r = LocalNames::from_saved(saved);
        ASSERT_FALSE(r) << saved.begin()->first;
        EXPECT_EQ(r.error().message(), local_names::SAVED_MAP_REFUSED);
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    }
}

// Gives each test its own temporary folder with a fresh anchor database, so aliases stored by one
// test cannot reach another. The synced folder is a subfolder "root", which keeps the database out
// of it.
class AliasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = anchor::Anchor::open(dir_ / "anchor.db");
        ASSERT_TRUE(a) << a.error().debug();
        anchor_.emplace(std::move(*a));
    }
    // Builds a listing of files only, in the order given. Folders are not listed as entries; they
    // exist only as the parents that the paths imply.
    static json::Value listing(std::initializer_list<std::string> paths) {
        json::Value entries = json::Value::array();
        for (const auto& p : paths) entries.push_back({{"path", p}, {"kind", "file"}});
        return json::Value{{"entries", entries}};
    }
    // The outer dereference presumes that the read itself succeeded. The optional that remains is
    // empty when nothing has been stored under the key, which is different from a stored empty
    // map.
    std::optional<std::string> stored() { return *anchor_->meta_get(local_names::ALIASES_KEY); }

    // Declared before the anchor so that it is destroyed after it: the database is closed before
    // its folder goes away.
    TempDir dir_;
    std::optional<anchor::Anchor> anchor_;
};

// Relies on the temporary folder being on a volume that tells case apart. There the two listed
// names can exist side by side, so neither needs an alias.
TEST_F(AliasesTest, CaseTwinsOnACaseSensitiveVolumeKeepTheirNames) {
    fs::create_directories(dir_ / "root" / "docs");
    dir_.write("root/docs/Report.txt", "x");
    auto names = LocalNames::for_current(dir_ / "root", *anchor_, listing({"docs/Report.txt", "docs/report.txt"}));
    ASSERT_TRUE(names) << names.error().debug();
    EXPECT_TRUE(names->empty());
    // With no alias to record, the key must not be written at all, not even with an empty map.
    EXPECT_FALSE(stored());
}

TEST_F(AliasesTest, NormalisationTwinsCollideEvenOnACaseSensitiveVolume) {
    // The two look alike but differ in bytes: the composed form has 0xC3 after "caf", the
    // decomposed one a plain "e", 0x65. Bytewise the decomposed path sorts first, which is why the
    // composed one is the later twin.
    const std::string composed = "caf\u00e9.txt", decomposed = "cafe\u0301.txt";
    fs::create_directories(dir_ / "root");
    // Neither on disk: the cloud path that sorts later (the composed one) is aliased.
    auto names = LocalNames::for_current(dir_ / "root", *anchor_, listing({composed, decomposed}));
    ASSERT_TRUE(names) << names.error().debug();
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(names->aliases().begin()->first, composed);
    EXPECT_EQ(stored(), names->stored_text());

    // With the composed name on disk, the decomposed one is aliased; its first candidate name is
    // taken on disk, so the counter moves on.
    TempDir other;
    fs::create_directories(other / "root");
    other.write("root/" + composed, "x");
    other.write("root/" + local_names::alias_name(decomposed, 0), "in the way");
    // A second database, because the first already holds an alias for the composed name, and a
    // saved alias would blur what this half checks.
    auto fresh = anchor::Anchor::open(other / "anchor.db");
    ASSERT_TRUE(fresh);
    auto again = LocalNames::for_current(other / "root", *fresh, listing({composed, decomposed}));
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(again->aliases(), (std::map<std::string, std::string>{{decomposed, local_names::alias_name(decomposed, 1)}}));
}

TEST_F(AliasesTest, TwinsTheFolderAlreadyHoldsNeverTakeAnAlias) {
    // Both forms exist side by side on this disk; a third spelling of the same key is listed but
    // not on disk: no item the folder holds is renamed, and the third differs in NFC form.
    const std::string composed = "r\u00e9sum\u00e9", decomposed = "re\u0301sume\u0301", upper = "R\u00c9SUM\u00c9";
    fs::create_directories(dir_ / "root" / composed);
    fs::create_directories(dir_ / "root" / decomposed);
    // All three spellings share one spelling key, so grouping by key alone would call them twins.
    // The capital form composes to different characters than the lowercase pair, and this volume
    // can keep it apart from them.
    auto names = LocalNames::for_current(dir_ / "root", *anchor_, listing({composed, decomposed, upper}));
    ASSERT_TRUE(names) << names.error().debug();
    EXPECT_TRUE(names->empty()) << names->stored_text();
    EXPECT_FALSE(stored());
}

TEST_F(AliasesTest, StaleAliasesAreDroppedAndConcurrentStoresRefused) {
    fs::create_directories(dir_ / "root");
    dir_.write("root/kept (1).txt", "still here");
    // Neither cloud path is in the listing used below. What separates the two is the disk: "kept
    // (1).txt" exists there and "gone (1).txt" does not.
    const std::string saved = R"j({"gone.txt":"gone (1).txt","kept.txt":"kept (1).txt"})j";
    ASSERT_TRUE(anchor_->meta_set(local_names::ALIASES_KEY, saved));
    // An alias whose local item still exists has to survive even when the cloud no longer lists
    // the path, since otherwise that item would lose its link to its cloud name. The cleaned map
    // is also written back.
    auto names = LocalNames::for_current(dir_ / "root", *anchor_, listing({"other.txt"}));
    ASSERT_TRUE(names) << names.error().debug();
    EXPECT_EQ(names->aliases(), (std::map<std::string, std::string>{{"kept.txt", "kept (1).txt"}}));
    EXPECT_EQ(stored(), R"j({"kept.txt":"kept (1).txt"})j");

    // Two attempts that read the same text: the second fails unless it stores the very same text.
    auto a = LocalNames::from_saved({{"x", "x (1)"}});
    auto b = LocalNames::from_saved({{"y", "y (1)"}});
    std::string before = *stored();
    // The text passed in is what the caller read earlier, and the store goes through only while
    // the anchor still holds it. The repeat succeeds although `before` is outdated by then,
    // because the anchor already holds exactly the text to be stored.
    ASSERT_TRUE(a->persist(*anchor_, before));
    ASSERT_TRUE(a->persist(*anchor_, before));
    // Here the anchor holds neither `before` nor the text for "y", so this store would overwrite
    // the other attempt's aliases. It is refused, and the map for "x" stays.
    auto lost = b->persist(*anchor_, before);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), local_names::STORED_BY_OTHER);
    EXPECT_EQ(stored(), R"j({"x":"x (1)"})j");

    // A stored map that fails validation ends the load.
    ASSERT_TRUE(anchor_->meta_set(local_names::ALIASES_KEY, R"j({"a/b":"b"})j"));
    auto bad = LocalNames::for_current(dir_ / "root", *anchor_, listing({"a/b"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), local_names::SAVED_MAP_REFUSED);
}

// A listing as one value or held compactly gives the same aliases, or the same refusal.
TEST_F(AliasesTest, BothFormsOfAListingGiveTheSameAliases) {
    fs::create_directories(dir_ / "root");
    struct Case {
        const char* text;
        std::string_view error;  // empty: taken
    };
    // The accepted rows include a path listed twice, unknown nested fields and an entry without a
    // kind: only "path" is required. The refused rows separate a missing or non-array "entries"
    // from an entry that has no string path.
    const Case cases[] = {
        {R"({"entries":[{"path":"docs/Report.txt","kind":"file"},{"path":"docs/report.txt","kind":"file"}]})", {}},
        {R"({"entries":[{"path":"x","kind":"file"},{"path":"x","kind":"dir","extra":[1,{"a":2}]},{"path":"Ä"}]})", {}},
        {R"({"id":"r1"})", local_names::MISSING_ENTRIES},
        {R"({"entries":{"path":"x"}})", local_names::MISSING_ENTRIES},
        {R"({"entries":null})", local_names::MISSING_ENTRIES},
        {R"([{"path":"x"}])", local_names::MISSING_ENTRIES},
        {R"({"entries":[{"path":"x"},7]})", local_names::ENTRY_WITHOUT_NAME},
        {R"({"entries":[{"kind":"file"}]})", local_names::ENTRY_WITHOUT_NAME},
        {R"({"entries":[{"path":false}]})", local_names::ENTRY_WITHOUT_NAME},
    };
    for (const Case& c : cases) {
        // Holds the aliases from whichever form runs first, and the other form is compared with
        // them. It lives outside the callback but is new for each case.
        std::optional<std::map<std::string, std::string>> first;
        // Assertions and the plain return inside the callback leave only the callback, so the
        // other form still runs after a failure or an expected refusal.
        testing::in_both_forms(*json::parse(c.text), [&](const listing::ListingView& view, std::string_view form) {
            // Each form gets its own database. With a shared one, the second run would start from
            // the map the first had cleaned and stored, and would no longer have a stale alias to
            // drop.
            TempDir state;
            auto store = anchor::Anchor::open(state / "anchor.db");
            ASSERT_TRUE(store);
            // A stale alias, dropped in both forms.
            ASSERT_TRUE(store->meta_set(local_names::ALIASES_KEY, R"j({"gone":"gone (1)"})j"));
            auto names = LocalNames::for_current(dir_ / "root", *store, view);
            if (!c.error.empty()) {
                ASSERT_FALSE(names) << c.text << " (" << form << ")";
                EXPECT_EQ(names.error().message(), c.error) << c.text << " (" << form << ")";
                return;
            }
            ASSERT_TRUE(names) << c.text << " (" << form << "): " << names.error().debug();
            if (!first) first = names->aliases();
            EXPECT_EQ(names->aliases(), *first) << c.text << " (" << form << ")";
        });
    }
}

// A disk item shadowing an alias is set aside from a listing value and from a compact one alike,
// whatever shape the listing's other entries have, under a name no entry holds.
TEST(AliasShadows, BothFormsOfAListingSetTheShadowAside) {
    const std::string alias = local_names::alias_name("x", 0);
    const json::Value plain{{"id", "r1"},
                            {"entries", json::Value::array({json::Value{{"path", "x"}, {"kind", "file"}}})}};
    // Adds a bare number, an entry whose path is not a string, and "y" twice, once with an extra
    // field. Setting aside has to cope with these and still see that "y" is taken.
    json::Value hostile = plain;
    for (json::Value e : {json::Value(7), json::Value{{"path", 1}}, json::Value{{"path", "y"}, {"extra", {{"a", 1}}}},
                          json::Value{{"path", "y"}}})
        hostile["entries"].push_back(e);
    for (const json::Value& listed : {plain, hostile}) {
        testing::in_both_forms(listed, [&](const listing::ListingView& view, std::string_view form) {
            TempDir tmp;
            fs::create_directories(tmp / "root");
            tmp.write("root/x", "plain");
            auto store = anchor::Anchor::open(tmp / "anchor.db");
            ASSERT_TRUE(store);
            // Saved before load_names runs, so the root starts out with "x" mapped to the alias.
            // The disk item called plain "x" is then not the local copy of cloud path "x", but an
            // item standing in its way.
            ASSERT_TRUE(store->meta_set(local_names::ALIASES_KEY, json::dump(json::Value{{"x", alias}})));
            auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", (tmp / "root").string()}}));
            ASSERT_TRUE(root);
            // Loads from the plain listing in both rounds, since building names from a listing
            // refuses entries such as 7 with no path. The hostile listing is meant only for the
            // set-aside step.
            ASSERT_TRUE(root->load_names(*store, plain));
            ASSERT_EQ(root->names().aliases().count("x"), 1u);
            auto moved = local_names::set_aside_alias_shadows(*root, ignore::Rules{}, view, "dev");
            ASSERT_TRUE(moved) << moved.error().debug();
            EXPECT_EQ(*moved, 1u) << json::dump(listed) << " (" << form << ")";
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(tmp / "root")) names.push_back(e.path().filename().string());
            // Exactly one item means that the shadow was moved, not copied. The database lies
            // beside "root", so it does not show up in this count.
            ASSERT_EQ(names.size(), 1u) << json::dump(listed) << " (" << form << ")";
            // "x" is the name just vacated and "y" occurs only in the hostile listing, so a new
            // name that equals either would collide with a cloud entry.
            for (std::string_view taken : {"x", "y"}) EXPECT_NE(names[0], taken) << form;
            EXPECT_EQ(TempDir::read(tmp / "root" / names[0]), "plain") << form;
        });
    }
}

// Same listing as on the case-sensitive volume, but here the two spellings are one file on disk.
// "Report.txt" is already there and keeps its name, so the lowercase path gets the alias.
TEST_F(AliasesTest, CaseTwinsOnTheCaseFoldingVolume) {
    SKIP_WITHOUT_CASEFOLD();
    fs::path root = volume / "folder";
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "Report.txt", "upper");
    auto names = LocalNames::for_current(root, *anchor_, listing({"docs/Report.txt", "docs/report.txt"}));
    ASSERT_TRUE(names) << names.error().debug();
    std::string alias = "report (同名-" + tag("docs/report.txt") + ").txt";
    EXPECT_EQ(names->aliases(), (std::map<std::string, std::string>{{"docs/report.txt", alias}}));
    EXPECT_EQ(stored(), "{\"docs/report.txt\":\"" + alias + "\"}");
    EXPECT_EQ(names->disk("docs/report.txt"), "docs/" + alias);
    // The next attempt with the same listing finds the same map.
    auto again = LocalNames::for_current(root, *anchor_, listing({"docs/Report.txt", "docs/report.txt"}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *names);
}

TEST_F(AliasesTest, PlainNamesTwinOnlyThroughTheirFolders) {
    SKIP_WITHOUT_CASEFOLD();
    // Plain ASCII listings: the twins are folders that only the paths below them imply, or none.
    struct Case {
        std::vector<std::string> paths;
        std::map<std::string, std::string> aliases;
    };
    // In the first row "Docs" and "docs" are twins and the lowercase one sorts later, so it gets
    // the alias. In the second "Docs0.txt" sorts between the twin folders, so twins need not be
    // neighbours. The third has none: "Docs.txt", "docs0" and "a/docs" resemble "Docs" but differ
    // from it in name or parent.
    const std::vector<Case> cases{
        {{"Docs/a.txt", "docs/b.txt"}, {{"docs", local_names::alias_name("docs", 0)}}},
        {{"x/Docs/a.txt", "x/Docs0.txt", "x/docs/b.txt"}, {{"x/docs", local_names::alias_name("x/docs", 0)}}},
        {{"Docs/a.txt", "Docs/B.txt", "Docs.txt", "docs0/a.txt", "a/docs/c.txt"}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TempDir state;
        auto store = anchor::Anchor::open(state / "anchor.db");
        ASSERT_TRUE(store);
        // The volume is shared by all cases, so each gets its own folder; the database is separate
        // as well.
        fs::path root = volume / ("folder" + std::to_string(i));
        fs::create_directories(root);
        json::Value entries = json::Value::array();
        for (const auto& p : cases[i].paths) entries.push_back({{"path", p}, {"kind", "file"}});
        auto names = LocalNames::for_current(root, *store, json::Value{{"entries", entries}});
        ASSERT_TRUE(names) << names.error().debug();
        EXPECT_EQ(names->aliases(), cases[i].aliases) << i;
    }
}

// The match between the agreed entry and the walked one rests on the key "K" alone, as their paths
// differ. Aliases are keyed by cloud path, so those under "a" need a counterpart under "b" for the
// files that moved along.
TEST_F(AliasesTest, AliasesFollowAFolderMovedLocally) {
    // The folder "a" (directory key "K") now lies at "b" on disk.
    anchor::Entry a;
    a.path = "a";
    a.kind = "dir";
    a.directory_identity = "K";
    commands::AnchorByPath agreed{{"a", a}};
    commands::WalkEntry moved;
    moved.path = "b";
    moved.is_dir = true;
    moved.directory_key = "K";

    // In the first row "b/r.txt" is added and the "a/r.txt" key stays. In the third, both paths
    // have an alias and both files are in "b", so neither can be preferred. In the last, the new
    // key "b/r.txt" would land on "b/x (1)", which already belongs to "b/q.txt".
    struct Case {
        std::map<std::string, std::string> saved;
        std::vector<std::string> on_disk;  // in b
        std::string error;                 // empty: re-keyed
        std::string stored;
    } cases[] = {
        {{{"a/r.txt", "r (1).txt"}}, {"r (1).txt"}, "", R"j({"a/r.txt":"r (1).txt","b/r.txt":"r (1).txt"})j"},
        // The alias is not in the moved folder: nothing to follow.
        {{{"a/r.txt", "r (1).txt"}}, {}, "", ""},
        {{{"a/r.txt", "r (1).txt"}, {"b/r.txt", "r (2).txt"}}, {"r (1).txt", "r (2).txt"},
         std::string(local_names::BOTH_ALIASES_PRESENT), ""},
        {{{"a/r.txt", "x (1)"}, {"b/q.txt", "x (1)"}}, {"x (1)"}, std::string(local_names::MOVED_ONTO_TAKEN), ""},
    };
    for (const auto& c : cases) {
        TempDir run;
        fs::create_directories(run / "root" / "b");
        for (const auto& name : c.on_disk) run.write("root/b/" + name, "x");
        // The walk entry is shared by all cases, but the real location changes with each temporary
        // folder, so its disk path has to be set again every time.
        moved.disk = (run / "root" / "b").native();
        auto store = anchor::Anchor::open(run / "anchor.db");
        ASSERT_TRUE(store);
        auto set = LocalNames::from_saved(c.saved);
        ASSERT_TRUE(set);
        // The anchor starts with the same text as the set in memory, so the comparisons below can
        // tell a stored change from none.
        ASSERT_TRUE(store->meta_set(local_names::ALIASES_KEY, set->stored_text()));
        auto changed = set->follow_moved_parents(run / "root", *store, agreed, {moved});
        std::string now = **store->meta_get(local_names::ALIASES_KEY);
        if (!c.error.empty()) {
            ASSERT_FALSE(changed) << c.error;
            EXPECT_EQ(changed.error().message(), c.error);
            // After a refusal the anchor and the set still agree, so no half-finished re-keying
            // has been stored.
            EXPECT_EQ(now, set->stored_text());
            continue;
        }
        ASSERT_TRUE(changed) << changed.error().debug();
        // The return value tells whether the map changed. An empty `stored` in the table stands
        // for a run that succeeds without a change.
        EXPECT_EQ(*changed, !c.stored.empty());
        EXPECT_EQ(now, c.stored.empty() ? set->stored_text() : c.stored);
    }
}

TEST(CaseSensitivity, ProbeOfLocalAndFoldingVolumes) {
    TempDir tmp;
    fs::create_directories(tmp / "Sub");
    EXPECT_TRUE(platform::case_sensitive_directory(tmp / "Sub"));
    // When the probe cannot decide, it answers false, the same as for a volume that ignores case.
    // Callers cannot tell the two apart from the result.
    EXPECT_FALSE(platform::case_sensitive_directory(tmp / "absent"));  // undecidable
    // The skip comes only here, so the checks on the local volume run even where no folding volume
    // can be mounted. SKIP_WITHOUT_CASEFOLD at the top of the test would lose them.
    if (auto why = CaseFoldVolume::unavailable()) GTEST_SKIP() << "skipped: " << *why;
    auto mounted = CaseFoldVolume::mount();
    ASSERT_TRUE(mounted) << mounted.error().debug();
    fs::path volume = (*mounted)->path();
    fs::create_directories(volume / "folder" / "123");
    EXPECT_FALSE(platform::case_sensitive_directory(volume / "folder"));
    // A name of digits has no other case to try, so the answer has to come from the parent
    // folder's name.
    EXPECT_FALSE(platform::case_sensitive_directory(volume / "folder" / "123"));  // decided by "folder"
}

// The answer is true only when what is on disk below the folder matches what was agreed: the
// anchor knows the file, and size and digest agree with the records. Each row of the table changes
// one of these at a time.
TEST(UnchangedBeforeReplacement, EverythingBelowMustBeAsAgreed) {
    TempDir tmp;
    tmp.write("d/f.txt", "body");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", tmp.path().string()}}));
    ASSERT_TRUE(root);
    auto dir_meta = platform::lstat(tmp / "d");
    ASSERT_TRUE(dir_meta);
    commands::WalkEntry d;
    d.path = "d";
    d.disk = (tmp / "d").native();
    d.is_dir = true;
    // Taken from the real folder and used again for the agreed entry below, so the folder itself
    // always matches and only its contents decide the result.
    d.directory_key = commands::disk_directory_key(*dir_meta);

    // Builds both records for one case. The anchor entry points at its catalog row through the
    // digest "w", and the row carries the size and the digest of the whole content. Without
    // `with_file` the catalog row remains, but the anchor has no entry for the path.
    auto agreed = [&](std::uint64_t size, std::string whole, bool with_file) {
        anchor::Entry dir;
        dir.path = "d";
        dir.kind = "dir";
        dir.directory_identity = d.directory_key;
        anchor::Entry file;
        file.path = "d/f.txt";
        file.kind = "file";
        file.size = size;
        file.weave_digest = "w";
        commands::AnchorByPath by_path{{"d", dir}};
        if (with_file) by_path.emplace("d/f.txt", file);
        commands::Catalog catalog;
        catalog.insert_or_assign("w", json::Value{{"path", "d/f.txt"}, {"size", size}, {"whole", whole}, {"drifts", json::Value::array()}});
        return std::pair{std::move(by_path), std::move(catalog)};
    };
    std::string whole = commands::hex_digest("body");
    std::string upper = whole;
    // The cast is needed because toupper is undefined for negative values other than EOF. Digits
    // stay as they are; only the letters a to f change, so the text differs while the digest it
    // spells is the same.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::uint64_t size;
        std::string whole;
        bool with_file;
        bool unchanged;
    } cases[] = {
        {"as agreed", 4, whole, true, true},
        {"catalog digest in upper case", 4, upper, true, true},
        {"a file the anchor does not know", 4, whole, false, false},
        {"same digest, other size", 5, whole, true, false},
        {"other digest", 4, commands::hex_digest("other"), true, false},
    };
    for (const auto& c : cases) {
        auto [by_path, catalog] = agreed(c.size, c.whole, c.with_file);
        auto r = names::unchanged_before_replacement(*root, d, by_path, catalog, ignore::Rules());
        ASSERT_TRUE(r) << c.what << ": " << r.error().debug();
        EXPECT_EQ(*r, c.unchanged) << c.what;
    }
    // An ignored entry below the item counts as a change.
    auto [by_path, catalog] = agreed(4, whole, true);
    // The records are those of the passing first row, so the rule "*.txt" alone turns the answer
    // to false.
    auto ignored = names::unchanged_before_replacement(*root, d, by_path, catalog, ignore::Rules::parse("*.txt\n"));
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(*ignored);
}

// ---- case alignment on the folding volume ----

struct Aligned {
    // An error if the alignment failed; otherwise whether anything was renamed.
    Result<bool> result;
    // Names in the folder after the attempt, collected even when it failed, so that a test can see
    // whether the item was put back.
    std::vector<std::string> names;
};

class AlignTest : public ::testing::Test {
protected:
    // Walks `root`, runs `arm`, then aligns against a cloud that spells "Readme.md" as "README.md".
    static Aligned align(const fs::path& root, const std::function<void()>& arm = {}) {
        // EXPECT is used because ASSERT needs a function that returns void. It does not stop the
        // helper, so a failed open is still followed by the dereferences below.
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", root.string()}}));
        EXPECT_TRUE(opened);
        ignore::Rules rules;
        auto walked = commands::walk(*opened, rules);
        EXPECT_TRUE(walked);
        if (arm) arm();
        commands::CloudEntries cloud{{"README.md", {"file", "d"}}};
        commands::AnchorByPath agreed;
        // The alignment runs while `out` is being initialised, so the directory loop after it sees
        // the final state.
        Aligned out{names::align_remote_spelling(*opened, rules, *walked, cloud, agreed, nullptr, "测试机"), {}};
        for (const auto& e : fs::directory_iterator(root)) out.names.push_back(e.path().filename().string());
        return out;
    }
};

// A case-only rename takes two steps, through a detour name. A failure between them would leave
// the item under a name that neither side knows, so both planted failures strike after the first
// step.
TEST_F(AlignTest, CaseOnlyRenameKeepsTheItemAndFailuresPutItBack) {
    SKIP_WITHOUT_CASEFOLD();
    fs::path root = volume / "folder";
    fs::create_directories(root);
    write_file(root / "Readme.md", "hello");
    struct stat before{};
    ASSERT_EQ(::stat((root / "Readme.md").c_str(), &before), 0);

    struct Case {
        const char* what;
        platform::Call call;
        std::string message;
    } failures[] = {
        // The guard between the two renames (its look at the folder, the second of the attempt).
        {"guard", platform::Call::Stat, "同步文件夹已被更换或移走，已停止本轮同步"},
        // The rename from the detour name to the cloud's spelling.
        {"forward rename", platform::Call::RenameExcl, ""},
    };
    for (const auto& f : failures) {
        platform::seam::Scope seam;
        // The second call of the chosen kind has to fail, not the first: the rename to the detour
        // name must succeed for there to be something to undo. The rename back must get through as
        // well, as the check on the names shows.
        Aligned run = align(root, [&] { platform::seam::fail_next(f.call, EIO, 1, 1); });
        ASSERT_FALSE(run.result) << f.what;
        // An empty message in the table means that the planted system error itself must come
        // through, so its number is checked instead of the text.
        if (f.message.empty())
            EXPECT_EQ(run.result.error().raw_os_error(), EIO) << f.what << ": " << run.result.error().debug();
        else
            EXPECT_EQ(run.result.error().message(), f.message) << f.what;
        // The item is back under its own name, not left under the detour name.
        EXPECT_EQ(run.names, std::vector<std::string>{"Readme.md"}) << f.what;
    }

    Aligned run = align(root);
    ASSERT_TRUE(run.result) << run.result.error().debug();
    EXPECT_TRUE(*run.result);
    // The directory listing shows the spelling as stored. Looking the file up by name would prove
    // nothing here, since this volume finds it under either spelling.
    EXPECT_EQ(run.names, std::vector<std::string>{"README.md"});
    struct stat after{};
    ASSERT_EQ(::stat((root / "README.md").c_str(), &after), 0);
    // The same inode shows that the item was renamed in place and not copied and deleted.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(TempDir::read(root / "README.md"), "hello");
    // Nothing is left to align.
    Aligned again = align(root);
    ASSERT_TRUE(again.result);
    EXPECT_FALSE(*again.result);
}

// Where case counts, "Readme.md" and the cloud's "README.md" are two separate items, so renaming
// one to the other would be wrong. The local file keeps its spelling and the result is false.
TEST_F(AlignTest, CaseSensitiveVolumeRenamesNothing) {
    TempDir tmp;
    tmp.write("Readme.md", "hello");
    Aligned run = align(tmp.path());
    ASSERT_TRUE(run.result) << run.result.error().debug();
    EXPECT_FALSE(*run.result);
    EXPECT_EQ(run.names, std::vector<std::string>{"Readme.md"});
}

}  // namespace
}  // namespace vesk
