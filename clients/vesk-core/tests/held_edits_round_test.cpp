// Files held open by an editor while rounds run against the loopback test service: the body kept
// aside while the editor holds it, a conflict copy of what the editor saved, a crash in the middle
// of a replacement, and the release of a binding with an entry still waiting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity.h"
#include "commands.h"
#include "commands/open_edits.h"
#include "commands/reconcile.h"
#include "platform/platform.h"
#include "support/editor_process.h"
#include "support/round_files.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::Editor;
using testing::ServiceTest;
using testing::TempDir;

// Passed to each round as its activity session and used again to find that session's snapshot and
// its ".open-edits" file, so these places must agree.
constexpr std::string_view SESSION = "0123456789abcdef-4e1d";

// Writes `text` over a file through the first open of it by the name "body" (what a held entry
// calls the file a download replaced), before that open goes on: an edit made between the
// replacement and the guard's look at the body it kept, with no clock involved. Every other open
// goes on untouched. Needs the right to watch opens (fanotify permission events).
class EditOnHeldOpen {
public:
    // Any failure leaves the watcher thread unstarted, which is what armed() reports; the test
    // then skips instead of failing where the process lacks the right.
    EditOnHeldOpen(const fs::path& file, std::string text) : text_(std::move(text)) {
        // Permission events need a content class, and O_RDWR makes the descriptor delivered with
        // each event writable, which watch() relies on to change the file.
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_LARGEFILE);
        if (fan_ < 0) return;
        // The mark sits on the inode, not on the path, so it follows the file when a download
        // moves it into a held entry. It therefore has to be set before the round that replaces
        // the file. The pipe is made only if the mark succeeded.
        if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0 || ::pipe(stop_) != 0) {
            ::close(fan_);
            return;
        }
        // Started last, once the descriptors that watch() reads are in place.
        watcher_ = std::thread([this] { watch(); });
    }
    // A byte in the pipe wakes the poll, and the join comes before the pipe is closed because the
    // thread still polls its read end. The fanotify descriptor is closed by the thread itself.
    ~EditOnHeldOpen() {
        if (!watcher_.joinable()) return;
        (void)!::write(stop_[1], "x", 1);
        watcher_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool armed() const { return watcher_.joinable(); }
    bool edited() const { return edited_; }

private:
    void watch() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            // Waits without a time limit, so the stop pipe must be polled too; otherwise the
            // destructor's join could hang when no further open arrives.
            pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            ssize_t n = ::read(fan_, buf, sizeof buf);
            if (n <= 0) continue;
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n)) {
                // An event without a descriptor, such as a queue overflow, has nothing to edit and
                // no open to answer.
                if (m->fd < 0) continue;
                std::error_code ec;
                // The event carries only a descriptor. Its link under /proc gives the name the
                // file has now, so the same inode reads as "a.txt" before the replacement and as
                // "body" after it.
                fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(m->fd), ec);
                if (!edited_ && !ec && opened.filename() == "body") {
                    (void)!::ftruncate(m->fd, 0);
                    (void)!::pwrite(m->fd, text_.data(), text_.size(), 0);
                    // Set before the open is allowed, so whoever made that open cannot go on while
                    // edited() still says false.
                    edited_ = true;
                }
                // Every event with a descriptor is answered, edited or not, since its opener stays
                // blocked until then. Answering after the write means the opener finds the new
                // text.
                fanotify_response allow{m->fd, FAN_ALLOW};
                (void)!::write(fan_, &allow, sizeof allow);
                ::close(m->fd);
            }
        }
        ::close(fan_);  // whatever open still waits goes on
    }

    std::string text_;
    int fan_ = -1;
    int stop_[2] = {-1, -1};
    // Written by the watcher thread and read by the test's thread.
    std::atomic<bool> edited_{false};
    std::thread watcher_;
};

struct RoundRun {
    Status status;
    std::string out, err;
};

class HeldEditRound : public ServiceTest {
protected:
    void SetUp() override {
        // Skipping inside SetUp also keeps the test body from running, and the base class is not
        // set up in that case.
        if (!testing::leases_enabled()) GTEST_SKIP() << "the busy probe's tests need file leases (fs.leases-enable)";
        ServiceTest::SetUp();
        fs::create_directories(folder());
        fs::create_directories(state());
    }

    fs::path folder() const { return dir_.path() / "folder"; }
    // state_on_shm_ moves the state directory to another place, so a test has to set it before its
    // first use of state() and create the directory again.
    fs::path state() const { return (state_on_shm_ ? shm_.path() : dir_.path()) / "state"; }

    SyncOptions options() const {
        // The identity is built from the folder's device and inode, so the folder must exist by
        // now. SetUp creates it first.
        struct stat st{};
        ::stat(folder().c_str(), &st);
        return SyncOptions{{"server", service_->base_url()},
                           {"user", service_->user()},
                           {"channel", "personal"},
                           {"local", folder().string()},
                           {"state-dir", state().string()},
                           {"root-identity", commands::identity_text(st.st_dev, st.st_ino)},
                           {"activity-session", std::string(SESSION)},
                           {"device", "测试机"}};
    }

    RoundRun round() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Status st = commands::sync_with_password(options(), service_->password(),
                                                 std::make_shared<std::atomic<bool>>(false),
                                                 commands::round_reconcile());
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string out = ::testing::internal::GetCapturedStdout();
        return {std::move(st), std::move(out), std::move(err)};
    }

    // ASSERT returns only from this helper, not from the test that called it.
    void seed(const std::string& path, const std::string& text) {
        auto made = service().control("files", {{"channel", "personal"}, {"files", {{{"path", path}, {"text", text}}}}});
        ASSERT_TRUE(made) << made.error().debug();
    }

    // Opened with the same folder, server, user and channel as the rounds, so that it looks at the
    // very store they use.
    open_edits::Store store() const {
        auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
        EXPECT_TRUE(root);
        auto s = open_edits::Store::create(state(), *root, service_->base_url(), service_->user(), "personal");
        EXPECT_TRUE(s) << s.error().debug();
        return *s;
    }
    // The held entries of the binding's store.
    std::vector<fs::path> entries() const {
        // A directory that does not exist yet counts as no entries. Names that do not start with
        // "held-" are passed over, and each result is an entry's directory, with the kept file
        // under "body".
        std::vector<fs::path> out;
        fs::path dir = store().held_dir();
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().starts_with("held-")) out.push_back(e.path());
        return out;
    }
    // Conflict copies are recognised by their name alone, and only directly in the folder, not in
    // its subdirectories.
    std::vector<fs::path> copies() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(folder()))
            if (e.path().filename().string().find(" (eddy ") != std::string::npos) out.push_back(e.path());
        return out;
    }
    activity::Snapshot snapshot() const { return testing::session_snapshot(state(), SESSION); }
    std::string open_edits_list() const {
        return TempDir::read(state() / "activity-v1" / (std::string(SESSION) + ".open-edits"));
    }
    bool server_has(const std::string& path) {
        auto revision = service().control_get("revision?channel=personal");
        EXPECT_TRUE(revision);
        if (!revision) return false;
        for (const auto& e : (*revision)["entries"])
            if (e.value("path", "") == path) return true;
        return false;
    }
    bool pending_editors() const {
        auto p = commands::has_pending_local_editors(state());
        EXPECT_TRUE(p) << (p ? "" : p.error().debug());
        return p && *p;
    }

    TempDir dir_;
    TempDir shm_{"/dev/shm"};
    bool state_on_shm_ = false;
};

// A macro so that a failed ASSERT ends the calling test, which it could not do from within a
// helper function.
#define ASSERT_ROUND_OK(run) ASSERT_TRUE((run).status) << (run).status.error().debug() << "\n" << (run).out << (run).err

TEST_F(HeldEditRound, AnEditorKeepsItsFileWhileTheCloudReplacesItAndItsSaveSurvives) {
    seed("notes.txt", "first version");
    ASSERT_ROUND_OK(round());
    const fs::path notes = folder() / "notes.txt";
    ASSERT_EQ(TempDir::read(notes), "first version");
    // Remembered before the replacement, to show later that the held body is the very file the
    // editor has open and not a copy of it.
    const auto old_inode = fs::status(notes).type() == fs::file_type::regular ? platform::stat(notes)->ino : 0;

    // The editor has to hold the file before the round starts, or the replaced body would have no
    // reason to wait.
    Editor editor(notes);
    ASSERT_TRUE(editor.opened());
    seed("notes.txt", "second version from the cloud");
    RoundRun replaced = round();
    ASSERT_ROUND_OK(replaced);
    EXPECT_EQ(TempDir::read(notes), "second version from the cloud");
    auto held = entries();
    ASSERT_EQ(held.size(), 1u);
    // The same inode is what makes the editor's later save land in the held body: its handle
    // follows the file, not the name notes.txt, which now belongs to the cloud's version.
    EXPECT_EQ(platform::stat(held[0] / "body")->ino, old_inode);
    EXPECT_EQ(TempDir::read(held[0] / "body"), "first version");
    EXPECT_TRUE(copies().empty());
    EXPECT_NE(open_edits_list().find((held[0] / "body").string()), std::string::npos) << open_edits_list();
    EXPECT_EQ(snapshot().pending_editors, 1u);
    EXPECT_TRUE(pending_editors());

    // The editor saves through the handle it kept, and quits.
    editor.finish("edited");
    // With the editor gone, this round settles the entry. The body changed, so it becomes a copy
    // in the folder, is reported, and reaches the server within the same round.
    RoundRun kept = round();
    ASSERT_ROUND_OK(kept);
    auto made = copies();
    ASSERT_EQ(made.size(), 1u);
    const std::string name = made[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(notes \(eddy 测试机 \d{13}\)\.txt)"))) << name;
    EXPECT_EQ(TempDir::read(made[0]), "edited");
    EXPECT_NE(kept.err.find("已保留仍在编辑或已修改的文件：" + made[0].string() + "\n"), std::string::npos) << kept.err;
    EXPECT_EQ(snapshot().conflicts, 1u);
    EXPECT_EQ(snapshot().pending_editors, 0u);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(server_has(name));
    EXPECT_EQ(TempDir::read(notes), "second version from the cloud");
    EXPECT_FALSE(pending_editors());
}

TEST_F(HeldEditRound, AnEditorThatQuitsWithoutSavingLeavesNothingBehindAlsoBesideTheFolder) {
    state_on_shm_ = true;
    // SetUp created the state directory at its usual place, before the switch to /dev/shm.
    fs::create_directories(state());
    seed("notes.txt", "first version");
    ASSERT_ROUND_OK(round());
    const fs::path notes = folder() / "notes.txt";
    // A rename cannot cross file systems, so with the state elsewhere the entries live next to the
    // folder, in its parent directory, where a body can still be moved aside.
    const fs::path held_dir = store().held_dir();
    EXPECT_EQ(held_dir.parent_path(), dir_.path());
    EXPECT_TRUE(held_dir.filename().string().starts_with(".orvane-held-edits-"));

    Editor editor(notes);
    ASSERT_TRUE(editor.opened());
    seed("notes.txt", "second");
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(pending_editors());  // seen from the state directory through the entry's marker

    editor.finish("");
    ASSERT_ROUND_OK(round());
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(copies().empty());
    EXPECT_FALSE(pending_editors());
    EXPECT_EQ(TempDir::read(notes), "second");
}

TEST_F(HeldEditRound, ACrashInsideAReplacementCostsNothing) {
    seed("notes.txt", "first version");
    ASSERT_ROUND_OK(round());
    const fs::path notes = folder() / "notes.txt";
    seed("notes.txt", "second version");

    // The round dies between moving the staged body into its entry and the exchange.
    pid_t child = ::fork();
    // The kill is armed only in the child, so the parent's later rounds run normally. Reaching
    // _exit(0) would mean that the exchange was never attempted, and the signal check below would
    // then fail.
    if (child == 0) {
        (void)!std::freopen("/dev/null", "w", stdout);
        platform::seam::kill_at(platform::Call::RenameSwap);
        (void)commands::sync_with_password(options(), service_->password(), std::make_shared<std::atomic<bool>>(false),
                                           commands::round_reconcile());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Before the exchange the name still has its old file and the entry holds the new one, the
    // reverse of a finished replacement. The next round must not mistake that staged body for a
    // user's edit.
    EXPECT_EQ(TempDir::read(notes), "first version");
    auto held = entries();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(TempDir::read(held[0] / "body"), "second version");  // the staged body

    ASSERT_ROUND_OK(round());
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(TempDir::read(notes), "second version");
    EXPECT_EQ(snapshot().conflicts, 0u);
}

TEST_F(HeldEditRound, ReleaseKeepsAWaitingBodyAndEndsTheBinding) {
    seed("notes.txt", "first version");
    ASSERT_ROUND_OK(round());
    const fs::path notes = folder() / "notes.txt";
    Editor editor(notes);
    ASSERT_TRUE(editor.opened());
    seed("notes.txt", "second version");
    ASSERT_ROUND_OK(round());
    ASSERT_EQ(entries().size(), 1u);

    // Signed out while the editor still holds its unchanged file: kept all the same.
    ::testing::internal::CaptureStderr();
    auto released = commands::detach_local_editors(options());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(released) << released.error().debug();
    // A round drops an unchanged body once its editor has quit. Here the editor is still open and
    // the binding ends, so the body becomes a copy holding "first version" and counts as 1.
    EXPECT_EQ(*released, 1u);
    auto made = copies();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(TempDir::read(made[0]), "first version");
    EXPECT_TRUE(fs::exists(store().detached_marker()));
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(pending_editors());
    editor.finish("");

    // No later change may journal anything for the released binding.
    seed("notes.txt", "third version");
    RoundRun refused = round();
    // The refusal comes before any download, so the folder stays at the second version although
    // the cloud has a third.
    ASSERT_FALSE(refused.status);
    EXPECT_NE(refused.status.error().message().find("这个同步文件夹的绑定已退出"), std::string::npos)
        << refused.status.error().debug();
    EXPECT_EQ(TempDir::read(notes), "second version");
}


TEST_F(HeldEditRound, AChangedBodyLinkedToASyncedFileIsDroppedOnceTheServiceHoldsThatContent) {
    auto made = service().control("files", {{"channel", "personal"}, {"files", {{{"path", "b.txt"}, {"text", "edited"}}}}});
    ASSERT_TRUE(made);
    const std::string digest = (*made)["files"]["b.txt"]["weave"].get<std::string>();
    // a.txt and b.txt become two names of one file, whose text equals what the service holds for
    // b.txt. Losing the name a.txt therefore loses no content.
    auto a = dir_.write("folder/a.txt", "edited");
    fs::create_hard_link(a, folder() / "b.txt");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(root);
    open_edits::Store held = store();
    auto version = commands::LocalFileVersion::from_path(a);
    ASSERT_TRUE(version);
    // Observed before an edit: the body differs from what the round saw.
    commands::ObservedFile seen{std::string(64, '0'), *version};
    transfer::Client client(service_->base_url(), service_->user(), service_->password());
    json::Value listing{{"entries", json::Value::array({json::Value{
                                        {"kind", "file"}, {"path", "b.txt"}, {"weave_digest", digest}}})}};

    // The order is fixed: protect() before the file is touched, remove() through the guard, then
    // finish(), which decides what becomes of the body.
    auto guard = held.protect(*root, a, "a.txt", seen, std::nullopt, false);
    ASSERT_TRUE(guard) << guard.error().debug();
    ASSERT_TRUE(guard->remove(a));
    // Cleared here so that the single request counted at the end can only come from finish().
    service().clear_log();
    open_edits::linked::LinkedFiles linked{&listing, nullptr, &client, state()};
    auto kept = std::move(*guard).finish(*root, "测试机", &linked);
    ASSERT_TRUE(kept) << kept.error().debug();
    // False means no copy was kept, since the content lives on under b.txt and on the service.
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(TempDir::read(folder() / "b.txt"), "edited");
    // One fetch of that digest shows that the service itself was asked, not just the listing.
    EXPECT_EQ(log("/api/vesk/v1/weaves/" + digest, "GET").size(), 1u);
}

TEST_F(HeldEditRound, ADownloadKeepsAReplacedBodyEditedAfterwardsWhileItsSecondNameIsSynced) {
    // Two synced names of one body.
    const fs::path a = dir_.write("folder/a.txt", "first");
    fs::create_hard_link(a, folder() / "b.txt");
    seed("a.txt", "first");
    seed("b.txt", "first");
    // This round brings both names in step with the server, so the next one sees only the cloud's
    // change to a.txt.
    ASSERT_ROUND_OK(round());

    // The cloud replaces a.txt; the body the download sets aside is edited before the guard looks.
    seed("a.txt", "second");
    EditOnHeldOpen edit(a, "edited");
    if (!edit.armed()) GTEST_SKIP() << "watching opens needs CAP_SYS_ADMIN (fanotify)";
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    // Without this check the test could go on although no edit had taken place at the moment it is
    // about.
    ASSERT_TRUE(edit.edited());
    // A changed body whose second name the server does not hold in that content waits.
    EXPECT_EQ(TempDir::read(a), "second");
    auto held = entries();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(TempDir::read(held[0] / "body"), "edited");
    // The held body is still the file behind b.txt, so b.txt now reads "edited" while the server
    // has "first" for it. Nothing else holds the edit safely yet, so the entry waits and no copy
    // is made.
    EXPECT_EQ(platform::stat(held[0] / "body")->ino, platform::stat(folder() / "b.txt")->ino);
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(pending_editors());
}

}  // namespace
}  // namespace vesk
