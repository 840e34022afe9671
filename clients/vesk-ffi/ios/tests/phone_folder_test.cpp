// The account record and its keychain item (over a scripted store), and the folder binding on real
// temporary app homes: the default folder, binding, resolving, one engine call under the
// identity check, forgetting.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QString>

#include "AppTesting.h"
#include "FakeSecretStore.h"
#include "FolderAccess.h"
#include "Platform/FileCoordination.h"
#include "Platform/FolderScope.h"
#include "folder_identity.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecretStore;
using testing::readFile;
using testing::TempHome;
using testing::writeFile;
using Call = FakeSecretStore::Call;

// Checks the account, the binding record and the folder rules with a fake keychain and real
// temporary directories. An account travels through PhoneVault into the store; bind() turns
// account and folder into a record, a state directory and a binding file; sync() later compares
// account, folder and state directory with that record before it calls a FolderJob. ScriptedJob
// takes the engine's place and notes what reached it, so a refusal shows as a call that did not
// happen. The spaces in this shared account's password are deliberate: they have to survive
// storing and handing over.
const PhoneAccount ALICE{"https://sync.example", "alice", "  pass word ", "42"};

TEST(FolderIdentity, IsUnsignedDecimalDeviceAndInode) {
    struct stat st{};
    // All bits set would print as -1 through a signed type. The inode below is one smaller, so the
    // two halves cannot be swapped unnoticed.
    st.st_dev = static_cast<dev_t>(0xFFFFFFFFFFFFFFFFULL);
    st.st_ino = 0xFFFFFFFFFFFFFFFEULL;
    EXPECT_EQ(vesk::folder_identity(st), "18446744073709551615:18446744073709551614");
    st.st_dev = static_cast<dev_t>(1ULL << 31);  // past the signed 32-bit range
    st.st_ino = 7;
    EXPECT_EQ(vesk::folder_identity(st), "2147483648:7");
    EXPECT_EQ(vesk::folder_identity(0, 0), "0:0");
}

// ---- the account and its keychain item ----

TEST(PhoneAccount, IsFourRequiredStringsInJson) {
    // A full round trip, after which the JSON is compared by itself, since encode() and decode()
    // could agree with each other on a wrong form.
    auto back = PhoneAccount::decode(ALICE.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ALICE);
    EXPECT_EQ(nlohmann::json::parse(ALICE.encode()),
              (nlohmann::json{{"server", "https://sync.example"}, {"username", "alice"},
                              {"password", "  pass word "}, {"channel", "42"}}));
    // Neither the order of the keys nor an unknown one matters; only the four strings are
    // required.
    auto extra = PhoneAccount::decode(R"({"channel":"1","password":"p","username":"u","server":"s","x":[1]})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->channel, "1");

    // In turn: the channel is missing, the channel is a number, an array in place of an object,
    // text that is not JSON, and no text at all. All but the last contain "secret-pw", so the
    // check on the error's text has something to find.
    for (std::string bad : {R"({"server":"s","username":"u","password":"secret-pw"})",
                            R"({"server":"s","username":"u","password":"secret-pw","channel":42})",
                            R"(["secret-pw"])", "secret-pw", ""}) {
        auto r = PhoneAccount::decode(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().domain, AppError::Domain::decode);
        EXPECT_EQ(r.error().debug().find("secret-pw"), std::string::npos) << "the error quotes the data";
    }
}

TEST(PhoneVault, LoadsSavesAndDeletesTheOneItem) {
    FakeSecretStore store;
    PhoneVault vault(store);
    EXPECT_EQ(PhoneVault::service(), "net.orvane.phone.sync");

    // A missing item is a successful load that holds an empty optional; a failed load is kept for
    // real errors. This is why the later check needs both loaded and *loaded.
    auto none = vault.load();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(vault.remove()) << "deleting when there is no item succeeds";

    ASSERT_TRUE(vault.save(ALICE));
    // In order: load() copies, remove() deletes, and the first save() tries an update, learns that
    // there is no item, and adds one.
    EXPECT_EQ(store.calls, (std::vector<Call>{Call::copy, Call::remove, Call::update, Call::add}));
    PhoneAccount bob = ALICE;
    bob.username = "bob";
    ASSERT_TRUE(vault.save(bob));
    EXPECT_EQ(store.items.size(), 1u);
    EXPECT_EQ(store.calls.back(), Call::update) << "a second save replaces the data";
    auto loaded = vault.load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, bob);
    EXPECT_EQ((**loaded).password, "  pass word ") << "the password is kept as typed";

    ASSERT_TRUE(vault.remove());
    EXPECT_TRUE(store.items.empty());
}

TEST(PhoneVault, PassesEveryOtherStatusOn) {
    constexpr SecretStore::Status LOCKED = 4;
    struct Case {
        const char* name;
        // Statuses with which the store answers the given calls. The add case needs two, because
        // save() gets to the add only after an update that found no item.
        std::vector<std::pair<Call, SecretStore::Status>> script;
        std::function<Done(PhoneVault&)> op;
        std::int64_t status;
    } cases[] = {
        {"load locked", {{Call::copy, LOCKED}}, [](PhoneVault& v) -> Done {
             // load() yields a value, so this drops the value and passes only the error on, to fit
             // the common signature.
             auto r = v.load();
             return r ? Done() : std::unexpected(r.error());
         }, LOCKED},
        {"update fails", {{Call::update, LOCKED}}, [](PhoneVault& v) { return v.save(ALICE); }, LOCKED},
        {"add after not found fails", {{Call::update, SecretStore::itemNotFound}, {Call::add, 7}},
         [](PhoneVault& v) { return v.save(ALICE); }, 7},
        {"delete fails", {{Call::remove, LOCKED}}, [](PhoneVault& v) { return v.remove(); }, LOCKED},
    };
    for (auto& c : cases) {
        FakeSecretStore store;
        // Each case starts with a stored item, so the test can show afterwards that the failed
        // operation left it alone. In the add case the scripted "not found" hides the item from
        // save().
        store.items[{PhoneVault::service(), "account"}] = ALICE.encode();
        for (auto [call, status] : c.script) store.script(call, status);
        PhoneVault vault(store);
        Done r = c.op(vault);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().domain, AppError::Domain::keychain) << c.name;
        EXPECT_EQ(r.error().code, c.status) << c.name;
        EXPECT_EQ(store.items.at({PhoneVault::service(), "account"}), ALICE.encode())
            << c.name << ": a failure leaves the item as it was";
    }

    FakeSecretStore store;
    // The store itself answers normally here, so the error comes from reading the data and has the
    // decode domain, not the keychain one.
    store.items[{PhoneVault::service(), "account"}] = R"({"server":"s","username":"u","password":"p"})";
    PhoneVault vault(store);
    auto unreadable = vault.load();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().domain, AppError::Domain::decode) << "an item without a channel";
}

// ---- the binding record ----

PhoneFolder record() {
    // A valid record that has neither documentName nor bookmark; each test adds the one it is
    // about. The key is in upper case because decode() returns it that way, which the lower-case
    // test below depends on.
    PhoneFolder f;
    f.key = "0F8B3A2C-1D4E-4F60-8A9B-0C1D2E3F4A5B";
    f.server = "https://sync.example";
    f.user = "alice";
    f.channel = "42";
    f.identity = "2049:1234";
    f.name = "同步-alice";
    return f;
}

TEST(PhoneFolderRecord, IsCompactJsonWithoutAbsentKeys) {
    PhoneFolder inDocuments = record();
    inDocuments.documentName = inDocuments.name;
    auto json = nlohmann::json::parse(inDocuments.encode());
    EXPECT_FALSE(json.contains("bookmark"));
    EXPECT_EQ(json["documentName"], "同步-alice");
    EXPECT_EQ(PhoneFolder::decode(inDocuments.encode()), Outcome<PhoneFolder>(inDocuments));

    PhoneFolder elsewhere = record();
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once. The four bytes 00 ff 7b 7d are no valid UTF-8, so JSON holds them as Base64:
    // AP97fQ==.
    elsewhere.bookmark = std::string("\x00\xff{}", 4);
    json = nlohmann::json::parse(elsewhere.encode());
    EXPECT_FALSE(json.contains("documentName"));
    EXPECT_EQ(json["bookmark"], "AP97fQ==");
    EXPECT_EQ(PhoneFolder::decode(elsewhere.encode()), Outcome<PhoneFolder>(elsewhere));

    // Lower-case keys read as the same UUID; null optionals are absent; unknown keys ignored.
    auto lower = PhoneFolder::decode(R"({"key":"0f8b3a2c-1d4e-4f60-8a9b-0c1d2e3f4a5b","server":"https://sync.example",
        "user":"alice","channel":"42","identity":"2049:1234","name":"同步-alice","documentName":null,"bookmark":null,"x":1})");
    ASSERT_TRUE(lower) << lower.error().debug();
    EXPECT_EQ(*lower, record());

    nlohmann::json good = nlohmann::json::parse(record().encode());
    // Each of the six required keys is tried once absent and once as a number; the record must be
    // refused both times.
    for (const char* key : {"key", "server", "user", "channel", "identity", "name"}) {
        auto without = good;
        without.erase(key);
        EXPECT_FALSE(PhoneFolder::decode(without.dump())) << "without " << key;
        auto mistyped = good;
        mistyped[key] = 1;
        EXPECT_FALSE(PhoneFolder::decode(mistyped.dump())) << "mistyped " << key;
    }
    // The key becomes the name of the state directory, so only a plain UUID may pass. Refused are
    // a path that would lead elsewhere, a UUID one digit short, and one in braces.
    for (const char* key : {"../../etc", "0F8B3A2C-1D4E-4F60-8A9B-0C1D2E3F4A5", "{0F8B3A2C-1D4E-4F60-8A9B-0C1D2E3F4A5B}"}) {
        auto bad = good;
        bad["key"] = key;
        EXPECT_FALSE(PhoneFolder::decode(bad.dump())) << key;
    }
    auto badBookmark = good;
    badBookmark["bookmark"] = "not base64!";
    EXPECT_FALSE(PhoneFolder::decode(badBookmark.dump()));
}

// The birth time sits beside the identity as a member of its own; a binding written before it
// has none, and the identity text stays "device:inode" either way.
TEST(PhoneFolderRecord, KeepsTheFolderBirthBesideTheIdentity) {
    PhoneFolder born = record();
    born.documentName = born.name;
    born.identityBirth = "1798347958534107771";
    auto json = nlohmann::json::parse(born.encode());
    EXPECT_EQ(json["identityBirth"], "1798347958534107771");
    EXPECT_EQ(json["identity"], "2049:1234");
    EXPECT_EQ(PhoneFolder::decode(born.encode()), Outcome<PhoneFolder>(born));
    // The engine's form adds the birth time as a third part after another colon. Without a birth
    // time it is the plain identity, as the older record below shows.
    EXPECT_EQ(born.engineIdentity(), "2049:1234:1798347958534107771");

    PhoneFolder older = record();
    older.documentName = older.name;
    EXPECT_FALSE(nlohmann::json::parse(older.encode()).contains("identityBirth"));
    EXPECT_EQ(older.engineIdentity(), "2049:1234");
    // Null reads as absent and leaves the record valid, while a value of the wrong type refuses
    // the whole record.
    json["identityBirth"] = nullptr;
    auto none = PhoneFolder::decode(json.dump());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->identityBirth);
    json["identityBirth"] = 5;
    EXPECT_FALSE(PhoneFolder::decode(json.dump()));

    // Seconds followed by the nanoseconds as nine digits, without leading zeros: 0 s and 7 ns give
    // "7". The largest seconds value gives 28 digits, more than 64 bits hold, so the birth time is
    // kept as text. Negative seconds give none.
    EXPECT_EQ(vesk::folder_birth(1798347958, 534107771), "1798347958534107771");
    EXPECT_EQ(vesk::folder_birth(0, 7), "7");
    EXPECT_EQ(vesk::folder_birth(INT64_MAX, 999999999), "9223372036854775807999999999");
    EXPECT_FALSE(vesk::folder_birth(-1, 0));
}

// ---- binding ----

class Binding : public ::testing::Test {
protected:
    // Has to stay above container, whose initialiser uses it: members are built in the order of
    // their declaration.
    TempHome home;
    AppContainer container = home.container();
    const fs::path& documents() const { return container.documents(); }
};

// Letters, digits and hyphens of the user name are kept and the rest is dropped: "a.l i-c_e"
// becomes "ali-ce". A name with nothing left gets the general folder name without a prefix, and 60
// letters are cut to 48.
TEST_F(Binding, DefaultFolderNamesComeFromTheUserName) {
    struct Case {
        std::string user;
        std::string name;
    } cases[] = {
        {"a.l i-c_e", "同步-ali-ce"},
        {"...!", "同步文件夹"},
        {"", "同步文件夹"},
        {std::string(60, 'x'), "同步-" + std::string(48, 'x')},
        {"张三.李四", "同步-张三李四"},
        {"e\u0301ric", "同步-e\u0301ric"},  // a letter with a combining accent stays one character
        {"user42", "同步-user42"},
    };
    for (const auto& c : cases) {
        PhoneAccount a = ALICE;
        a.username = c.user;
        auto made = PhoneFolder::suggested(container, a);
        ASSERT_TRUE(made) << c.user << ": " << made.error().debug();
        EXPECT_EQ(*made, documents() / c.name) << c.user;
        // suggested() does more than name a folder: it also creates it.
        EXPECT_TRUE(fs::is_directory(*made));
    }
}

TEST_F(Binding, DefaultFolderReusesAnEmptyOneAndNumbersPastTakenNames) {
    auto first = PhoneFolder::suggested(container, ALICE);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, Outcome<fs::path>(documents() / "同步-alice"));
    EXPECT_EQ(PhoneFolder::suggested(container, ALICE), first) << "an empty folder is reused";

    // Three kinds of taken names: an empty hidden file is enough to make the first folder count as
    // used, a plain file holds number 2, and a link holds number 3 whatever it points to. Numbers
    // start at 2, so 4 is the first one free.
    writeFile(documents() / "同步-alice/.hidden", "");
    writeFile(documents() / "同步-alice-2", "a file");
    fs::create_directory_symlink(documents() / "同步-alice", documents() / "同步-alice-3");
    EXPECT_EQ(PhoneFolder::suggested(container, ALICE), Outcome<fs::path>(documents() / "同步-alice-4"));
}

TEST_F(Binding, BindsTheDefaultFolderInDocuments) {
    auto bound = PhoneFolder::bind(container, ALICE, std::nullopt);
    ASSERT_TRUE(bound) << bound.error().debug();
    const fs::path folder = documents() / "同步-alice";
    struct stat st{};
    // lstat does not follow a link, so the numbers belong to the entry in Documents itself.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(bound->identity, vesk::folder_identity(st));
    // Spelled out a second time without the helper: stored bindings hold this text, and a change
    // in the helper's format would otherwise pass the line above.
    EXPECT_EQ(bound->identity, std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino));
    EXPECT_EQ(bound->name, "同步-alice");
    EXPECT_EQ(bound->documentName, "同步-alice");
    EXPECT_FALSE(bound->bookmark);
    EXPECT_EQ(bound->server, ALICE.server);
    EXPECT_EQ(bound->user, ALICE.username);
    EXPECT_EQ(bound->channel, ALICE.channel);
    // 36 characters are a UUID with its hyphens and without braces; the next line requires upper
    // case.
    EXPECT_EQ(bound->key.size(), 36u);
    EXPECT_EQ(bound->key, QString::fromStdString(bound->key).toUpper().toStdString());

    const fs::path state = bound->state(container);
    EXPECT_EQ(state, home / "Library/Application Support/FolderSync" / bound->key);
    // bind() creates this file empty. sync() later takes its absence as a lost state directory and
    // refuses.
    EXPECT_EQ(fs::file_size(state / "anchor.db"), 0u);
    const fs::path file = PhoneFolder::bindingFile(container);
    // The binding file may be read and written by its owner only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(PhoneFolder::stored(container), Outcome<std::optional<PhoneFolder>>(*bound));
    EXPECT_EQ(bound->resolve(container), Outcome<fs::path>(folder));

    // Binding again replaces the file and makes a new state directory; the old one stays.
    ASSERT_TRUE(PhoneFolder::forget(container));
    EXPECT_TRUE(fs::exists(state));
    auto again = PhoneFolder::bind(container, ALICE, std::nullopt);
    ASSERT_TRUE(again) << again.error().debug();
    // Account and folder are the same as before, yet the key is new, so the state of the former
    // binding is never taken for that of the new one.
    EXPECT_NE(again->key, bound->key);
    EXPECT_TRUE(fs::exists(state / "anchor.db"));
    EXPECT_EQ(PhoneFolder::stored(container), Outcome<std::optional<PhoneFolder>>(*again));
}

TEST_F(Binding, RefusesFoldersItCannotUse) {
    fs::create_directories(documents() / "hidden-only");
    // A hidden file of no length still counts as content, even though the user would see an empty
    // folder.
    writeFile(documents() / "hidden-only/.DS_Store", "");
    writeFile(documents() / "a-file", "x");
    fs::create_directories(documents() / "real");
    fs::create_directory_symlink(documents() / "real", documents() / "link");
    fs::create_directories(home / "outside");
    fs::create_directories(documents() / "cloud");

    struct Case {
        fs::path folder;
        FolderAccessError error;
    } cases[] = {
        {documents() / "hidden-only", FolderAccessError::nonempty},
        {documents() / "a-file", FolderAccessError::changed},
        {documents() / "link", FolderAccessError::changed},  // resolves into Documents, but is a link
        {documents() / "absent", FolderAccessError::changed},
        {home / "outside", FolderAccessError::access},  // not in Documents, no scope
    };
    for (const auto& c : cases) {
        auto r = PhoneFolder::bind(container, ALICE, c.folder);
        ASSERT_FALSE(r) << c.folder;
        EXPECT_EQ(r.error(), AppError::folder(c.error)) << c.folder << ": " << r.error().debug();
    }
    // Looked at once after all the cases: had one of them written a binding before it refused, the
    // file would be here.
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingFile(container)));

    // The attribute is what marks a folder as a cloud one. Where the volume has no such attributes
    // the case cannot be set up; it stands last so that the checks above have run by then.
    if (::setxattr((documents() / "cloud").c_str(), ubiquitousAttribute, "1", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    auto cloud = PhoneFolder::bind(container, ALICE, documents() / "cloud");
    ASSERT_FALSE(cloud);
    EXPECT_TRUE(cloud.error().is(FolderAccessError::cloud));
    // Looks for the directory and not just the file, so it also shows that the refusals above,
    // made in the same home, created nothing.
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingDirectory(container))) << "nothing is written for a cloud folder";
}

TEST_F(Binding, AFolderOutsideDocumentsNeedsItsScopeAndGetsABookmark) {
    const fs::path deep = documents() / "one/two";
    const fs::path outside = home / "picked";
    fs::create_directories(deep);
    fs::create_directories(outside);
    // "one/two" lies within Documents but not directly in it. A documentName is a single name, so
    // such a folder is handled like one outside: it needs a granted scope and is found again
    // through a bookmark.
    for (const fs::path& folder : {deep, outside}) {
        auto refused = PhoneFolder::bind(container, ALICE, folder);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(FolderAccessError::access)) << folder;

        SecurityScopes::shared().grant(folder);
        // The empty last part adds a trailing slash. bind() must still take "two" or "picked" as
        // the name, and not an empty one, which the check on bound->name shows.
        auto bound = PhoneFolder::bind(container, ALICE, folder / "");
        ASSERT_TRUE(bound) << bound.error().debug();
        EXPECT_EQ(SecurityScopes::shared().active(folder), 0) << "access is not kept after binding";
        EXPECT_FALSE(bound->documentName);
        ASSERT_TRUE(bound->bookmark);
        EXPECT_EQ(bound->name, folder.filename());
        EXPECT_EQ(bound->resolve(container), Outcome<fs::path>(folder));
    }
}

TEST_F(Binding, ResolvesOnlySafeDocumentNamesAndFallsBackToTheBookmark) {
    fs::create_directories(home / "picked");
    auto bookmark = Bookmark::create(home / "picked");
    ASSERT_TRUE(bookmark);
    // None of these is a plain single name. "../picked" would lead from Documents to the folder
    // that really exists, so it is refused for its form and not because nothing is there. Without
    // a bookmark that means no access; with one, the name is passed over and the bookmark decides.
    for (std::string name : {"", ".", "..", "a/b", "../picked"}) {
        PhoneFolder f = record();
        f.documentName = name;
        auto none = f.resolve(container);
        ASSERT_FALSE(none) << name;
        EXPECT_TRUE(none.error().is(FolderAccessError::access)) << name;
        f.bookmark = *bookmark;
        EXPECT_EQ(f.resolve(container), Outcome<fs::path>(home / "picked")) << name;
    }
    PhoneFolder f = record();
    // resolve() only puts the path together. Whether the folder is there, and is still the same
    // one, is found out by sync().
    f.documentName = "not-there-yet";
    EXPECT_EQ(f.resolve(container), Outcome<fs::path>(documents() / "not-there-yet")) << "nothing is examined";
    f = record();
    f.bookmark = "damaged";
    EXPECT_EQ(f.resolve(container).error().domain, AppError::Domain::decode);
}

TEST_F(Binding, StoredAndForgottenBindings) {
    EXPECT_EQ(PhoneFolder::stored(container), Outcome<std::optional<PhoneFolder>>(std::nullopt));
    EXPECT_TRUE(PhoneFolder::forget(container)) << "forgetting without a file succeeds";
    fs::create_directories(PhoneFolder::bindingDirectory(container));
    auto json = nlohmann::json::parse(record().encode());
    // Takes a required key away, so there is a file but no readable record. stored() has to report
    // this as an error, because an empty optional would mean that nothing is bound.
    json.erase("identity");
    writeFile(PhoneFolder::bindingFile(container), json.dump());
    auto unreadable = PhoneFolder::stored(container);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().domain, AppError::Domain::decode);
    // Forgetting does not depend on the content, so an unreadable binding can be removed too.
    ASSERT_TRUE(PhoneFolder::forget(container));
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingFile(container)));
}

// ---- one engine call on the folder ----

fs::path FileCoordinatorLock(const AppContainer& c, const fs::path& folder) {
    // Names the lock file that a coordinator over the same directory uses for this folder, so that
    // ScriptedJob can probe it from within the call.
    return FileCoordinator(c.coordinationDirectory()).lockFile(folder);
}

// Stands in for the engine: it lists the calls by name, keeps the arguments of the latest one and
// returns the preset answer, which is success unless a test changes it. Set lockFile before use;
// without it the probe cannot open anything and heldTheLock stays false.
class ScriptedJob final : public FolderJob {
public:
    Done answer;
    std::vector<std::string> calls;
    FolderJobConfig config;
    std::string localPath, identity;
    bool heldTheLock = false;
    fs::path lockFile;

    Done run(const FolderJobConfig& c, const std::string& path, const std::string& id) override {
        return record("run", c, path, id);
    }
    Done releaseEditors(const FolderJobConfig& c, const std::string& path, const std::string& id) override {
        return record("releaseEditors", c, path, id);
    }

private:
    Done record(const char* name, const FolderJobConfig& c, const std::string& path, const std::string& id) {
        calls.push_back(name);
        config = c;
        localPath = path;
        identity = id;
        // The coordinated write is held for the whole call.
        int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        // flock belongs to the opened file, so this second open conflicts even with a lock held by
        // the same process. Only EWOULDBLOCK counts as held; a file that is missing or fails in
        // another way gives false.
        heldTheLock = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        // Should the probe have got the lock after all, closing gives it back, so it does not
        // block a later call.
        if (fd >= 0) ::close(fd);
        return answer;
    }
};

TEST_F(Binding, SyncHandsTheBoundFolderToTheEngineUnderItsCoordinatedWrite) {
    auto bound = PhoneFolder::bind(container, ALICE, std::nullopt);
    ASSERT_TRUE(bound);
    const fs::path folder = documents() / "同步-alice";
    ScriptedJob job;
    job.lockFile = FileCoordinatorLock(container, folder);
    ASSERT_TRUE(bound->sync(container, ALICE, job, false));
    EXPECT_EQ(job.calls, std::vector<std::string>{"run"});
    // The password arrives with its spaces, and the state directory is the one that belongs to
    // this binding's key.
    EXPECT_EQ(job.config, (FolderJobConfig{ALICE.server, "alice", "  pass word ", "42", bound->state(container).string()}));
    EXPECT_EQ(job.localPath, folder.string());
    // The engine checks the identity with the folder's birth time, where the volume gives one.
    EXPECT_EQ(bound->identityBirth, PhoneFolder::birth(folder));
    EXPECT_EQ(job.identity, bound->engineIdentity());
    // A volume may give no birth time; then engineIdentity() is the identity alone and there is no
    // third part to check.
    if (bound->identityBirth) {
        EXPECT_EQ(job.identity, bound->identity + ":" + *bound->identityBirth);
    }
    EXPECT_TRUE(job.heldTheLock);

    // The last argument chooses the call: false runs a round, true releases the held editors.
    ASSERT_TRUE(bound->sync(container, ALICE, job, true));
    EXPECT_EQ(job.calls.back(), "releaseEditors");
    EXPECT_EQ(job.config.appPassword, "") << "releasing editors passes no password";

    job.answer = failure(AppError::engine(5, "本轮同步已暂停"));
    // The job's error comes back unchanged, with its code and its words.
    EXPECT_EQ(bound->sync(container, ALICE, job, false), Done(failure(AppError::engine(5, "本轮同步已暂停"))));
}

TEST_F(Binding, SyncRefusesAnotherAccountAReplacedFolderAndAMissingStore) {
    auto bound = PhoneFolder::bind(container, ALICE, std::nullopt);
    ASSERT_TRUE(bound);
    const fs::path folder = documents() / "同步-alice";
    ScriptedJob job;
    job.lockFile = FileCoordinatorLock(container, folder);

    for (auto change : std::initializer_list<void (*)(PhoneAccount&)>{
             [](PhoneAccount& a) { a.server = "https://other.example"; },
             [](PhoneAccount& a) { a.username = "Alice"; },
             [](PhoneAccount& a) { a.channel = "43"; }}) {
        // Starts from ALICE each time, so exactly one field differs. The user name is compared
        // with its case: "Alice" is not "alice".
        PhoneAccount other = ALICE;
        change(other);
        EXPECT_EQ(bound->sync(container, other, job, false), Done(failure(FolderAccessError::state)));
    }
    PhoneAccount newPassword = ALICE;
    newPassword.password = "changed";
    // The only call in this part that reaches the job, and so the one that the count of 1 further
    // down stands for.
    EXPECT_TRUE(bound->sync(container, newPassword, job, false)) << "the password is not part of the binding";

    // The same name, another folder.
    fs::rename(folder, documents() / "old");
    fs::create_directory(folder);
    // Guards the premise. The old folder still exists under its new name and keeps its inode, so
    // the new one must have another.
    ASSERT_NE(PhoneFolder::id(folder), Outcome<std::string>(bound->identity));
    EXPECT_EQ(bound->sync(container, ALICE, job, false), Done(failure(FolderAccessError::changed)));
    // A folder that is gone is reported like one that was replaced.
    fs::remove(folder);
    EXPECT_EQ(bound->sync(container, ALICE, job, false), Done(failure(FolderAccessError::changed)));
    // With the original folder back in place its identity matches again, so the missing anchor.db
    // is the only reason left for the refusal.
    fs::rename(documents() / "old", folder);
    fs::remove(bound->state(container) / "anchor.db");
    EXPECT_EQ(bound->sync(container, ALICE, job, false), Done(failure(FolderAccessError::state)));
    EXPECT_EQ(job.calls.size(), 1u) << "none of the refusals reached the engine";

    // A bookmarked folder needs the scope its bookmark grants; a record with neither is unreachable.
    PhoneFolder neither = *bound;
    // With no documentName and no bookmark, resolve() has no way to the folder.
    neither.documentName.reset();
    EXPECT_EQ(neither.sync(container, ALICE, job, false), Done(failure(FolderAccessError::access)));

    // A folder deleted and made again under its name, with the same inode: the birth time tells.
    if (!bound->identityBirth) GTEST_SKIP() << "the test volume gives no birth times";
    // Puts the state directory in order again; otherwise the refusals below would come from the
    // missing file and not from the birth time.
    writeFile(bound->state(container) / "anchor.db", "");
    // File-system clocks advance in ticks of a few milliseconds: the new folder is born a tick later.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bool sameInode = false;
    // Whether a freed inode number is given out again is up to the file system, so this tries up
    // to 50 times. If it does not happen, the next check is left out, and the record built below
    // tests the same rule without that luck.
    for (int i = 0; i < 50 && !sameInode; ++i) {
        fs::remove(folder);
        fs::create_directory(folder);
        sameInode = PhoneFolder::id(folder) == Outcome<std::string>(bound->identity);
    }
    if (sameInode) {
        EXPECT_EQ(bound->sync(container, ALICE, job, false), Done(failure(FolderAccessError::changed)));
    }
    // Takes the identity of the folder that is there now, so the birth time alone can differ. One
    // more digit at its end makes sure that it does.
    PhoneFolder reborn = *bound;
    reborn.identity = *PhoneFolder::id(folder);
    reborn.identityBirth = *bound->identityBirth + "1";
    EXPECT_EQ(reborn.sync(container, ALICE, job, false), Done(failure(FolderAccessError::changed)));
    EXPECT_EQ(job.calls.size(), 1u) << "the birth refusals did not reach the engine either";
    // A binding made before birth times were kept is checked by its identity alone.
    PhoneFolder older = reborn;
    older.identityBirth.reset();
    // The same record without its birth time is accepted, which shows that the refusal above came
    // from the birth time alone. The job then gets the two-part identity.
    EXPECT_TRUE(older.sync(container, ALICE, job, false));
    EXPECT_EQ(job.identity, older.identity);
}

}  // namespace
}  // namespace orvane
