// The doorway of a folder sync: option readers, the state-directory rule, the anchor store, the
// ignore rules of a round, phase lines and the entry points.
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "commands/activity_run.h"
#include "commands/catalog.h"
#include "commands/open_edits.h"
#include "drift.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using commands::cli_err;
using testing::TempDir;

// Sets an environment variable for one test and puts the old value back afterwards.
class EnvGuard {
public:
    // Saves the old value before changing the variable, so guards can be nested: the inner one is
    // destroyed first and gives back what the outer one had set.
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The text is copied into a string because the pointer from getenv may no longer be valid
        // once setenv or unsetenv has run.
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // An unset variable and an empty one are restored differently: old_ without a value removes
    // the variable, while an empty string puts back an empty value.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the guard; the tests here pass string
    // literals.
    const char* name_;
    // Stays empty when the variable did not exist at construction.
    std::optional<std::string> old_;
};

// Gives an empty string on success, so one comparison checks both the outcome and the text:
// expecting "" means success, expecting any other text means that exact error.
std::string message_of(const Status& s) { return s ? std::string() : s.error().message(); }
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? std::string() : r.error().message();
}

TEST(Options, RequiredOptionsAndFlags) {
    SyncOptions o{{"server", "https://x"}, {"user", ""}, {"mobile-selected-folder", ""}, {"device", ""}};
    auto server = commands::req(o, "server");
    ASSERT_TRUE(server);
    EXPECT_EQ(*server, "https://x");
    struct Case {
        const char* key;
        const char* message;
    } cases[] = {{"user", "缺少必需参数 --user"}, {"channel", "缺少必需参数 --channel"}};
    // "user" is present with an empty value and "channel" is absent; a required option treats both
    // as missing and names the key in its message.
    for (const auto& c : cases) {
        auto r = commands::req(o, c.key);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
    // A flag counts by presence alone; an empty device name is the default one.
    EXPECT_TRUE(commands::has_option(o, "mobile-selected-folder"));
    EXPECT_FALSE(commands::has_option(o, "require-existing-state"));
    EXPECT_EQ(vesk::RoundSettings::parse(o).device, "本机");
    EXPECT_EQ(vesk::RoundSettings::parse({}).device, "本机");
    EXPECT_EQ(vesk::RoundSettings::parse({{"device", "iPad"}}).device, "iPad");

    // Both forms of the refusal give the same error.
    Error a = cli_err(std::string_view("x")), b = cli_err(std::string("x"));
    EXPECT_EQ(a.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(a.message(), b.message());
}

// The settings of a round hold no password: it travels beside them in the round's context.
template <class S>
concept holds_password = requires(const S& s) { s.password; };
// Checked at compile time: adding a readable member called password to the settings stops this
// test file from building.
static_assert(!holds_password<vesk::RoundSettings>);

TEST(Options, SettingsReportWhatIsMissingOrRefusedWhenAsked) {
    // Both variables are cleared first, since a key or salt in the environment of the test run
    // would make refuse_encryption fail for settings that name neither.
    EnvGuard key("VESK_CRYPTO_KEY", nullptr), salt("VESK_CRYPTO_SALT", nullptr);
    struct Case {
        SyncOptions options;
        std::string missing;
    } cases[] = {
        {{{"user", "u"}, {"channel", "c"}}, "缺少必需参数 --server"},
        {{{"server", "s"}, {"user", ""}}, "缺少必需参数 --user"},
        {{{"server", "s"}, {"user", "u"}, {"channel", ""}}, "缺少必需参数 --channel"},
        {{{"server", "s"}, {"user", "u"}, {"channel", "c"}}, ""},
    };
    // The check reports the first gap in the order server, user, channel. The second case lacks
    // both a usable user and a channel, yet only --user is named.
    for (const auto& c : cases) {
        const auto settings = vesk::RoundSettings::parse(c.options);
        EXPECT_EQ(message_of(settings.require_remote()), c.missing);
        EXPECT_TRUE(settings.refuse_encryption());
    }
    // The two empty values are judged by different rules: an empty "local" counts as missing,
    // while an empty "crypto-salt" still counts as a request for encryption because the option is
    // present.
    const auto salted = vesk::RoundSettings::parse({{"local", ""}, {"crypto-salt", ""}});
    EXPECT_EQ(message_of(salted.require_local()), "缺少必需参数 --local");
    EXPECT_FALSE(salted.crypto_key);
    EXPECT_EQ(message_of(salted.refuse_encryption()), "此版本只同步普通目录，无法打开加密空间");
    // Lies over the outer guard of the same variable. On leaving the test this one unsets the key
    // again, and then the outer guard restores the value from before the test.
    EnvGuard set("VESK_CRYPTO_KEY", "k");
    EXPECT_FALSE(vesk::RoundSettings::parse({}).refuse_encryption());
}

TEST(Options, EncryptionSettingsAreRefused) {
    EnvGuard key("VESK_CRYPTO_KEY", nullptr), salt("VESK_CRYPTO_SALT", nullptr);
    const std::string refused = "此版本只同步普通目录，无法打开加密空间";
    EXPECT_TRUE(commands::crypto_from_opts({}));
    // An option with an empty value is already refused, unlike the empty environment variable
    // further down, which counts as not set.
    EXPECT_EQ(message_of(commands::crypto_from_opts({{"crypto-key", ""}})), refused);
    EXPECT_EQ(message_of(commands::crypto_from_opts({{"crypto-salt", "s"}})), refused);
    {
        // Some callers can only blank a variable instead of removing it, so an empty one must not
        // be read as a wish for encryption.
        EnvGuard empty("VESK_CRYPTO_KEY", "");
        EXPECT_TRUE(commands::crypto_from_opts({}));
    }
    {
        EnvGuard set("VESK_CRYPTO_SALT", "x");
        auto r = commands::crypto_from_opts({});
        EXPECT_EQ(message_of(r), refused);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
}

TEST(Options, CurrentAttemptSupport) {
    struct Case {
        const char* listing;
        bool supported;
    } cases[] = {{R"({"snapshotAttempts":1})", true},  {R"({"snapshotAttempts":1.0})", false},
                 {R"({"snapshotAttempts":true})", false}, {R"({"snapshotAttempts":"1"})", false},
                 {R"({"snapshotAttempts":2})", false}, {R"({"snapshotAttempts":-1})", false},
                 {R"({})", false},                      {R"([1])", false}};
    // Only the integer 1 is accepted. The number 1.0, the boolean true and the string "1" do not
    // pass as equal to it, and a listing that is an array gives false instead of an error.
    for (const auto& c : cases) {
        auto v = json::parse(c.listing);
        ASSERT_TRUE(v);
        EXPECT_EQ(commands::supports_current_attempts(*v), c.supported) << c.listing;
    }
}

TEST(Options, ParentPaths) {
    std::vector<std::string> paths{"a/b/c", "a/d", "top"};
    // "a/b/c" gives "a" and "a/b", "a/d" gives "a" once more, and "top" has no parent. The set
    // drops the repeat, and a path is not its own parent.
    EXPECT_EQ(commands::parent_paths(paths), (std::set<std::string>{"a", "a/b"}));
    EXPECT_TRUE(commands::parent_paths(std::vector<std::string>{"x"}).empty());
    // Neighbours that share a beginning without sharing a whole ancestor, in and out of order.
    std::vector<std::string_view> near{"a/b/c", "a/bc/d", "a/b", "ab/c", "a/b/c/d/e", "a", "a/bc/d/f"};
    // Ancestors are compared by whole components: "ab/c" adds "ab" and is not taken for something
    // under "a". "a/b" is in the result because "a/b/c" lies below it, not because it was listed,
    // and "a/bc/d" comes only from the last path.
    EXPECT_EQ(commands::parent_paths(near),
              (std::set<std::string>{"a", "a/b", "a/bc", "ab", "a/b/c", "a/b/c/d", "a/bc/d"}));
}

// ---- ignore rules ----

TEST(IgnoreRules, PresetsAndRefusals) {
    auto smart = commands::ignore_rule_text(vesk::RoundSettings::parse({}));
    ASSERT_TRUE(smart);
    EXPECT_EQ(*smart, commands::SMART_PRESET);
    // A newline at both ends keeps the first and last rule on lines of their own when other rule
    // text is put before or after the preset.
    EXPECT_EQ(smart->front(), '\n');
    EXPECT_EQ(smart->back(), '\n');
    // Counts the opening newline too, so the preset holds 12 lines after it. Adding or dropping a
    // rule line changes this number.
    EXPECT_EQ(std::count(smart->begin(), smart->end(), '\n'), 13);

    for (const char* off : {"off", "none"}) {
        // "off" and "none" mean the same and give empty text, which is a success and not a
        // refusal.
        auto text = commands::ignore_rule_text(vesk::RoundSettings::parse({{"ignore-preset", off}}));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "");
    }
    struct Case {
        const char* value;
        const char* message;
    } refused[] = {{"", "未知 --ignore-preset：（可用 smart / off）"},
                   {"Smart", "未知 --ignore-preset：Smart（可用 smart / off）"}};
    // Values are matched exactly, so a different case or an empty value is an error and does not
    // fall back to the default preset. The refused value is repeated inside the message.
    for (const auto& c : refused) {
        auto r = commands::build_ignore_rules(vesk::RoundSettings::parse({{"ignore-preset", c.value}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }

    auto mobile = commands::ignore_rule_text(vesk::RoundSettings::parse({{"ignore-preset", "off"}, {"mobile-selected-folder", ""}}));
    ASSERT_TRUE(mobile);
    EXPECT_EQ(*mobile, "\n.git/\n**/.git/\n");
    EXPECT_EQ(mobile->size(), 16u);
}

TEST(IgnoreRules, LaterPartsOverrideEarlierOnes) {
    TempDir dir;
    // The first two lines try to bring back directories: "!target/" is aimed at the preset and
    // "!.git/" at the phone additions. Only the first succeeds, because the rules apply in the
    // order preset, user's file, phone additions, and the last match decides.
    auto file = dir.write("rules.txt", "!target/\n!.git/\nnotes.tmp\n");
    auto rules = commands::build_ignore_rules(vesk::RoundSettings::parse({{"ignore", file.string()}, {"mobile-selected-folder", ""}}));
    ASSERT_TRUE(rules);
    struct Case {
        const char* path;
        bool dir;
        bool excluded;
    } cases[] = {
        {"target", true, false},                   // the user's file overrides the preset
        {"node_modules", true, true},              // the preset still applies
        {"notes.tmp", false, true},                // the user's own rule
        {".git", true, true},                      // the phone additions override the user's file
        {"sub/.git", true, true},                  // at any depth
        {"sub/.obsidian/workspace.json", false, true},
        {"README.md", false, false},
    };
    // The kind of the entry is passed along with its path because rules ending in a slash, such as
    // "target/", are meant for directories only.
    for (const auto& c : cases) EXPECT_EQ(rules->excluded(c.path, c.dir), c.excluded) << c.path;

    auto smart_only = commands::build_ignore_rules(vesk::RoundSettings::parse({}));
    ASSERT_TRUE(smart_only);
    EXPECT_FALSE(smart_only->excluded(".git", true));  // ".git" syncs in full outside a phone folder
    // The preset leaves out the lock file inside ".git" although the directory itself is not
    // excluded, so the two answers have to be asked for separately.
    EXPECT_TRUE(smart_only->excluded(".git/index.lock", false));
}

TEST(IgnoreRules, UnreadableRuleFilesFail) {
    TempDir dir;
    // A rules file that was named but does not exist fails the whole build. Going on without it
    // would sync files the user wanted left out.
    auto missing = commands::build_ignore_rules(vesk::RoundSettings::parse({{"ignore", (dir / "absent").string()}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the file can be read but its content
    // is refused, with a different kind than an absent file.
    auto bad = dir.write("bad.txt", std::string("a\xff\xfe\n"));
    auto invalid = commands::build_ignore_rules(vesk::RoundSettings::parse({{"ignore", bad.string()}}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidData);
}

// ---- state directory ----

class StateDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory may itself be reached through a link. The expected paths are
        // compared with resolved ones, so the base has to be resolved first.
        base = fs::canonical(tmp.path());
        folder = base / "folder";
        fs::create_directories(folder / "inner");
    }
    // Goes through the same option parsing as a real round, with the fixture's folder as the
    // folder to sync and only the state directory varying.
    Result<fs::path> meta(const std::string& state) const {
        return commands::meta_dir(folder, vesk::RoundSettings::parse({{"local", folder.string()}, {"state-dir", state}}));
    }
    TempDir tmp;
    fs::path base, folder;
};

TEST_F(StateDir, DefaultIsTheFolderJoinedWithVesk) {
    auto plain = commands::meta_dir("rel/x", vesk::RoundSettings::parse({}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, fs::path("rel/x/.vesk"));  // as given: no checks, no resolution
}

TEST_F(StateDir, Refusals) {
    // Exists so that the case with ".." points at a real directory outside the folder: it is
    // refused for its spelling alone and not for where it leads.
    fs::create_directories(base / "state");
    struct Case {
        std::string state;
        const char* message;
    } cases[] = {
        {"relative/state", "--state-dir 必须是没有 .. 的绝对路径"},
        {(base / "state" / ".." / "state").string(), "--state-dir 必须是没有 .. 的绝对路径"},
        {"", "--state-dir 必须是没有 .. 的绝对路径"},
        {folder.string(), "--state-dir 与同步文件夹不能重叠"},
        {(folder / "inner").string(), "--state-dir 与同步文件夹不能重叠"},
        {(folder / "new" / "deeper").string(), "--state-dir 与同步文件夹不能重叠"},
        {base.string(), "--state-dir 与同步文件夹不能重叠"},
        {(base / "." / "folder").string(), "--state-dir 与同步文件夹不能重叠"},
    };
    // Overlap is refused in both directions: inside the folder, whether the path exists yet or
    // not, and at the parent that contains the folder. The "." in the last case does not hide that
    // it is the folder itself.
    for (const auto& c : cases) {
        auto r = meta(c.state);
        ASSERT_FALSE(r) << c.state;
        EXPECT_EQ(r.error().message(), c.message) << c.state;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
}

TEST_F(StateDir, MissingPartsAreAppendedToTheResolvedAncestor) {
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    // The nearest existing ancestor is "link", which resolves to "real"; the missing "a/b" is then
    // appended, giving real/a/b.
    auto r = meta((base / "link" / "a" / "b").string());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, base / "real" / "a" / "b");
    EXPECT_FALSE(fs::exists(base / "real" / "a"));  // nothing is created

    // A folder reached through a link overlaps with a state directory inside its target.
    fs::create_directory_symlink(folder, base / "folder-link");
    // The two paths share no beginning as written, "folder-link" against "folder/s". The overlap
    // shows only after the folder is resolved as well.
    auto overlap = commands::meta_dir(base / "folder-link", vesk::RoundSettings::parse({{"state-dir", (folder / "s").string()}}));
    ASSERT_FALSE(overlap);
    EXPECT_EQ(overlap.error().message(), "--state-dir 与同步文件夹不能重叠");
}

TEST_F(StateDir, ResolvedLocationEdges) {
    tmp.write("file", "x");
    // The nearest existing part is a regular file, which cannot hold the missing "x", so the walk
    // up must stop there with an error instead of appending the rest.
    auto under_file = commands::resolved_location(base / "file" / "x");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), ErrorKind::NotADirectory);

    auto file_itself = commands::resolved_location(base / "file");
    ASSERT_FALSE(file_itself);
    EXPECT_EQ(file_itself.error().message(), "不是目录：" + (base / "file").string());

    // The link exists as an entry but its target does not. It must not be handled like a missing
    // part that may be appended, since the real location is unknown.
    fs::create_symlink(base / "nowhere", base / "dangling");
    auto dangling = commands::resolved_location(base / "dangling" / "x");
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().kind(), ErrorKind::NotFound);
}

// ---- the anchor store ----

TEST(AnchorOpening, RequiredStoreMustAlreadyBeARegularFile) {
    TempDir tmp;
    const std::string missing = "本地同步索引缺失，请从 App 重新选择空文件夹";
    // The flag counts by presence, so its empty value is enough to turn on the demand for an
    // existing store.
    SyncOptions required{{"require-existing-state", ""}};

    auto absent = commands::open_sync_anchor(tmp / "state", vesk::RoundSettings::parse(required));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), missing);
    EXPECT_FALSE(fs::exists(tmp / "state"));  // nothing created

    // Puts a directory where the store file should be: the name existing is not enough.
    fs::create_directories(tmp / "dir-state" / "anchor.db");
    EXPECT_EQ(message_of(commands::open_sync_anchor(tmp / "dir-state", vesk::RoundSettings::parse(required))), missing);

    fs::create_directories(tmp / "link-state");
    {
        // A real, valid store, closed again at the end of this scope, so that the refusal below is
        // due to the link and not to what it points at.
        auto made = anchor::Anchor::open(tmp / "real.db");
        ASSERT_TRUE(made);
    }
    // The check looks at the entry itself and does not follow it, so a link to a good store gives
    // the same message as no store at all.
    fs::create_symlink(tmp / "real.db", tmp / "link-state" / "anchor.db");
    EXPECT_EQ(message_of(commands::open_sync_anchor(tmp / "link-state", vesk::RoundSettings::parse(required))), missing);
}

TEST(AnchorOpening, CreatesAPrivateStateDirectoryAndTheStore) {
    TempDir tmp;
    // None of the three levels exists yet, so opening has to create the parents as well.
    fs::path state = tmp / "a" / "b" / "state";
    {
        auto store = commands::open_sync_anchor(state, vesk::RoundSettings::parse({}));
        ASSERT_TRUE(store) << store.error().debug();
        // Leaves a value behind that the second opening looks for. The scope then closes the store
        // before it is opened again.
        ASSERT_TRUE(store->meta_set("k", "v"));
    }
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The mask 077 covers the group and other bits, so this demands that nobody but the owner has
    // any access.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(fs::is_regular_file(state / "anchor.db"));

    // The store made by the first call now meets the demand for existing state. Reading "v" back
    // shows that it was opened and not made anew.
    auto again = commands::open_sync_anchor(state, vesk::RoundSettings::parse({{"require-existing-state", ""}}));
    ASSERT_TRUE(again) << again.error().debug();
    auto value = again->meta_get("k");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value_or(""), "v");
}

// ---- phase lines ----

TEST(Phase, LineAndRecorder) {
    TempDir tmp;
    EXPECT_EQ(commands::phase_line("check", "正在核对"), "[PHASE] check 正在核对\n");
    // The recorder is shared by the whole process, so it is installed here and reset at the end;
    // otherwise later tests would go on recording into this one's temporary directory.
    activity::CURRENT = std::make_shared<activity::LockedRecorder>(
        activity::Recorder(activity::Snapshot{}, tmp / "s.json"));
    ::testing::internal::CaptureStdout();
    commands::emit_phase("download", "x");
    // While this is set, emit_phase neither prints nor records: "upload" is absent from the output
    // and the snapshot's phase stays "download". It is cleared before the checks so that later
    // tests start without it.
    activity::PARALLEL_RECEIVE = true;
    commands::emit_phase("upload", "hidden");
    activity::PARALLEL_RECEIVE = false;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[PHASE] download x\n");
    std::string phase;
    activity::CURRENT->with([&](activity::Recorder& r) { phase = r.snapshot().phase; });
    EXPECT_EQ(phase, "download");
    activity::CURRENT.reset();
}

// ---- entry points ----

TEST(Entry, EncryptionRefusalComesBeforeTheRound) {
    TempDir tmp;
    bool called = false;
    // The callback receives the round's context and returns the attempt to run on the opened
    // folder. Here it only notes that it was reached.
    commands::RoundReconcile reconcile = [&](const vesk::RoundContext&) {
        called = true;
        return commands::ReconcileAttempt([](commands::SyncRoot&) -> Status { return {}; });
    };
    // The folder exists, so the crypto key is the only reason for a refusal.
    SyncOptions o{{"local", tmp.path().string()}, {"crypto-key", "k"}};
    auto r = commands::sync_selected_mobile_folder(o, "pw", nullptr, reconcile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "此版本只同步普通目录，无法打开加密空间");
    EXPECT_FALSE(called);
}

TEST(Entry, RecordingNeedsASessionAndAStateDirectory) {
    EnvGuard env("ORV_ACTIVITY_SESSION", nullptr);
    TempDir tmp;
    fs::create_directories(tmp / "folder");
    const std::string session = "0123456789abcdef-0123";
    std::string seen_password;
    commands::RoundReconcile reconcile = [&](const vesk::RoundContext& round) {
        // The only way for the callback to see the password is the round's context, as the
        // settings do not carry it.
        seen_password = round.password;
        return commands::ReconcileAttempt([](commands::SyncRoot&) -> Status { return {}; });
    };
    SyncOptions o{{"local", (tmp / "folder").string()}, {"state-dir", (tmp / "state").string()}};

    // No session: the round runs unrecorded.
    ASSERT_TRUE(commands::sync_with_password(o, "secret", nullptr, reconcile));
    EXPECT_EQ(seen_password, "secret");
    EXPECT_FALSE(fs::exists(tmp / "state" / "activity-v1"));

    // The session from the environment.
    {
        EnvGuard set("ORV_ACTIVITY_SESSION", session.c_str());
        ASSERT_TRUE(commands::sync_with_password(o, "secret", nullptr, reconcile));
    }
    // The session becomes the file name, so a round with another session would write a file of its
    // own.
    EXPECT_TRUE(fs::is_regular_file(tmp / "state" / "activity-v1" / (session + ".json")));

    // The option wins over the environment; without "state-dir" nothing is recorded.
    SyncOptions no_state{{"local", (tmp / "folder").string()}, {"activity-session", "aaaaaaaaaaaaaaaa"}};
    ASSERT_TRUE(commands::sync_with_password(no_state, "", nullptr, reconcile));
    // The default state directory would be ".vesk" in the folder, so this is where a recording
    // would turn up if the session alone were enough.
    EXPECT_FALSE(fs::exists(tmp / "folder" / ".vesk" / "activity-v1"));

    // A refused state directory turns recording off but does not fail the entry itself.
    SyncOptions overlap{{"local", (tmp / "folder").string()},
                        {"state-dir", (tmp / "folder" / "st").string()},
                        {"activity-session", session}};
    ASSERT_TRUE(commands::sync_with_password(overlap, "", nullptr, reconcile));
    EXPECT_FALSE(fs::exists(tmp / "folder" / "st"));

    // No password or any other secret reaches the activity files.
    std::string snapshot = TempDir::read(tmp / "state" / "activity-v1" / (session + ".json"));
    // The recorded round above ran with the password "secret", so a leak would show as that word
    // in the file.
    EXPECT_EQ(snapshot.find("secret"), std::string::npos);
}

// The state directory holds the agreed tree and copies of user files: an existing one is closed to
// everyone but its user, one of another user is refused, and the engine's files in it are 0600.
TEST(Entry, StateDirectoryAndItsFilesAreTheUsersAlone) {
    EnvGuard env("ORV_ACTIVITY_SESSION", nullptr);
    TempDir tmp;
    const fs::path state = tmp / "state";
    fs::create_directories(tmp / "folder");
    fs::create_directories(state);
    // Set with chmod because the mode given at creation depends on the umask. The directory now
    // starts out readable by others, and the round has to close it.
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    bool called = false;
    commands::RoundReconcile reconcile = [&](const vesk::RoundContext& round) {
        // The files are written inside the attempt, once the entry has dealt with the directory.
        // An error from the store or the catalog is returned through the attempt and would fail
        // the round.
        return commands::ReconcileAttempt([&](commands::SyncRoot&) -> Status {
            called = true;
            VESK_ASSIGN(anchor::Anchor store, commands::open_sync_anchor(state, round.settings));
            VESK_TRY(store.meta_set("k", "v"));
            return commands::save_catalog(state / "weaves.json", commands::Catalog{});
        });
    };
    SyncOptions o{{"local", (tmp / "folder").string()},
                  {"state-dir", state.string()},
                  {"activity-session", "0123456789abcdef-0123"}};
    ASSERT_TRUE(commands::sync_with_password(o, "", nullptr, reconcile));
    ASSERT_TRUE(called);
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::set<std::string> files;
    // Walks into subdirectories as well, so the activity file is held to the same mode as the
    // store and the catalog.
    for (const auto& e : fs::recursive_directory_iterator(state)) {
        if (!e.is_regular_file()) continue;
        files.insert(fs::relative(e.path(), state).string());
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    // Without these checks the loop above would also pass on an empty directory.
    EXPECT_TRUE(files.contains("anchor.db"));
    EXPECT_TRUE(files.contains("weaves.json"));
    EXPECT_TRUE(files.contains("activity-v1/0123456789abcdef-0123.json"));

    // Released editors leave their marker private too.
    ASSERT_EQ(::stat((tmp / "folder").c_str(), &st), 0);
    // The identity text is built from the folder's stat result right here, so st can be reused for
    // the state directory afterwards.
    SyncOptions release{{"local", (tmp / "folder").string()},         {"state-dir", state.string()},
                        {"root-identity", commands::identity_text(st.st_dev, st.st_ino)},
                        {"server", "https://s"}, {"user", "u"}, {"channel", "c"}};
    // Opened up again because the round has already closed it: the release has to do so by itself.
    ASSERT_EQ(::chmod(state.c_str(), 0750), 0);
    ASSERT_TRUE(commands::detach_local_editors(release));
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& e : fs::directory_iterator(state)) {
        if (!e.path().filename().string().starts_with("detached-open-edits-v1-")) continue;
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // Another user's directory is not used at all.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the directory to another user needs root";
    // Root can still enter a directory it does not own, so the refusal below has to come from
    // comparing the owner and not from a failed access.
    ASSERT_EQ(::chown(state.c_str(), 12345, 12345), 0);
    // The first round set this to true; it has to be cleared to show that the refused round never
    // reaches its attempt.
    called = false;
    auto refused = commands::sync_with_password(o, "", nullptr, reconcile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format(fmt::runtime(commands::STATE_DIR_NOT_PRIVATE), state.string()));
    EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_FALSE(called);
    auto released = commands::detach_local_editors(release);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().kind(), ErrorKind::PermissionDenied);
}

// ---- editor release ----

TEST(EditorRelease, ChecksItsOptionsAndReleasesHeldEntries) {
    TempDir tmp;
    fs::create_directories(tmp / "folder");
    fs::create_directories(tmp / "state");
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "folder").c_str(), &st), 0);
    const std::string identity = commands::identity_text(st.st_dev, st.st_ino);
    SyncOptions o{{"local", (tmp / "folder").string()},
                  {"state-dir", (tmp / "state").string()},
                  {"root-identity", identity},
                  {"server", "https://s"},
                  {"user", "u"},
                  {"channel", "c"}};

    // Each refusal starts from a copy of the complete options and spoils one of them, so the error
    // can only come from that one.
    auto without = o;
    without.erase("root-identity");
    EXPECT_EQ(message_of(commands::detach_local_editors(without)), "缺少必需参数 --root-identity");

    auto wrong_state = o;
    tmp.write("state-file", "x");
    // The path exists but is a regular file, which is treated like a state directory that was
    // replaced.
    wrong_state["state-dir"] = (tmp / "state-file").string();
    EXPECT_EQ(message_of(commands::detach_local_editors(wrong_state)), "原同步目录或客户端记录已更换");

    auto gone = o;
    gone["local"] = (tmp / "absent").string();
    auto missing = commands::detach_local_editors(gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

    auto other = o;
    // The folder is still at its path but no longer matches the identity the caller remembers, so
    // nothing may be released into it.
    other["root-identity"] = "1:2";
    EXPECT_EQ(message_of(commands::detach_local_editors(other)), "同步文件夹已被更换，请重新选择");

    // One held entry left by an interrupted round: released as a conflict copy.
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(o));
    ASSERT_TRUE(root);
    auto file = tmp.write("folder/note.txt", "draft");
    // Taken while the file still holds "draft", so that this version and the digest passed to
    // protect describe the same content.
    auto version = commands::LocalFileVersion::from_path(file);
    ASSERT_TRUE(version);
    // Uses the same server, user and channel as the options, so the held entry belongs to the sync
    // that is released below.
    auto store = open_edits::Store::create(tmp / "state", *root, "https://s", "u", "c");
    ASSERT_TRUE(store);
    {
        auto guard = store->protect(*root, file, "note.txt", {drift::digest("draft"), *version}, std::nullopt, false);
        ASSERT_TRUE(guard) << guard.error().debug();
        // Takes the file out of the folder while the store still holds its content. The scope then
        // ends with nothing put in its place, as after an interruption.
        ASSERT_TRUE(guard->remove(file));
    }
    auto pending = commands::has_pending_local_editors(tmp / "state");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);

    auto released = commands::detach_local_editors(o);
    ASSERT_TRUE(released) << released.error().debug();
    // The result is the number of entries released, here the single one held above.
    EXPECT_EQ(*released, 1u);
    pending = commands::has_pending_local_editors(tmp / "state");
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
    // The folder must end with exactly one file. None would mean the draft was lost, and two would
    // mean that the original stayed or the copy was made twice.
    int copies = 0;
    for (const auto& e : fs::directory_iterator(tmp / "folder")) {
        EXPECT_NE(e.path().filename().string().find("note"), std::string::npos);
        EXPECT_EQ(TempDir::read(e.path()), "draft");
        ++copies;
    }
    EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace vesk
