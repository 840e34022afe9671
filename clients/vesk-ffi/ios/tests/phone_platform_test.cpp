// The app's platform layer: container, file coordination, scopes and bookmarks, cloud items, the
// redacting log and the recursive folder watch behind the presenter, on real temporary folders.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "AppTesting.h"
#include "FolderPresenter.h"
#include "Platform/AppLog.h"
#include "Platform/FileCoordination.h"
#include "Platform/FolderScope.h"
#include "Platform/FolderWatch.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;
using testing::waitFor;
using testing::writeFile;

TEST(AppContainer, LiesUnderTheAppHomeWhenOneIsSet) {
    TempHome home;
    ::setenv("ORV_APP_HOME", home.path().c_str(), 1);
    // The container keeps the paths it worked out here: the variable is unset again before the
    // checks below, and they still expect paths under the temporary home.
    AppContainer c = AppContainer::current();
    ::unsetenv("ORV_APP_HOME");
    EXPECT_EQ(c.documents(), home / "Documents");
    EXPECT_EQ(c.applicationSupport(), home / "Library/Application Support");
    EXPECT_EQ(c.coordinationDirectory(), home / "Library/Application Support/Coordination");
    EXPECT_FALSE(fs::exists(home / "Documents"));  // nothing is created
}

TEST(FileCoordination, WritersOfOneFolderTakeTurns) {
    TempHome home;
    fs::create_directories(home / "folder");
    FileCoordinator coordinator(home.container().coordinationDirectory());
    // One folder however it is spelled or reached.
    fs::create_directory_symlink(home / "folder", home / "link");
    // The lock file is what makes two writers meet, so a trailing slash or a symlink has to lead
    // to the same one. "other" was never created, so naming a lock file does not need the folder
    // to exist.
    EXPECT_EQ(coordinator.lockFile(home / "folder"), coordinator.lockFile(home / "folder/"));
    EXPECT_EQ(coordinator.lockFile(home / "folder"), coordinator.lockFile(home / "link"));
    EXPECT_NE(coordinator.lockFile(home / "folder"), coordinator.lockFile(home / "other"));

    std::atomic<bool> holding{false};
    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        auto r = coordinator.coordinateWriting(home / "folder", [&](const fs::path& url) -> Done {
            EXPECT_EQ(url, home / "folder");
            // Set inside the accessor, so the main thread asks for its turn only once this thread
            // holds the folder. The sleep then keeps it held long enough for an overlapping second
            // writer to read firstDone as false.
            holding = true;
            std::this_thread::sleep_for(300ms);
            firstDone = true;
            return {};
        });
        EXPECT_TRUE(r);
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    bool sawFirstDone = false;
    // Going in through the link shows that the shared lock file really excludes, not just that its
    // name matches. firstDone has to be read inside the accessor, because after the join it would
    // be true whether or not the writers took turns.
    auto second = coordinator.coordinateWriting(home / "link", [&](const fs::path&) -> Done {
        sawFirstDone = firstDone;
        return failure(FolderAccessError::changed);
    });
    first.join();
    EXPECT_TRUE(sawFirstDone) << "the second writer ran while the first held the folder";
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(FolderAccessError::changed));  // the accessor's failure is passed on
}

TEST(FileCoordination, AFailureToLockRunsNoAccessor) {
    TempHome home;
    writeFile(home / "file", "x");  // the lock directory cannot be made below a file
    FileCoordinator coordinator(home / "file" / "locks");
    // Tells a refused lock apart from an accessor that ran and failed: both give a failed result,
    // but only the second could have touched the folder without holding it.
    bool ran = false;
    auto r = coordinator.coordinateWriting(home.path(), [&](const fs::path&) -> Done {
        ran = true;
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain, AppError::Domain::system);
    EXPECT_FALSE(ran);
}

TEST(SecurityScopes, OnlyGrantedPathsStartAndEveryStartIsCounted) {
    TempHome home;
    SecurityScopes& scopes = SecurityScopes::shared();
    const fs::path own = home / "Documents/own";
    const fs::path picked = home / "picked";
    EXPECT_FALSE(scopes.start(own));
    scopes.grant(picked);
    EXPECT_TRUE(scopes.start(picked / ""));  // the same folder with a trailing separator
    {
        // The count goes 1 from the plain start above, 2 while this object lives, and back to 1
        // when its destructor gives up its own start. The two stops that follow take it to 0 and
        // leave it there.
        ScopedAccess access(picked);
        EXPECT_TRUE(access.granted());
        EXPECT_EQ(scopes.active(picked), 2);
    }
    EXPECT_EQ(scopes.active(picked), 1);
    scopes.stop(picked);
    scopes.stop(picked);  // an extra stop does not go below zero
    EXPECT_EQ(scopes.active(picked), 0);
    // A scope over a path that was never granted can still be constructed, so callers have to ask
    // granted() instead of expecting an error.
    ScopedAccess none(own);
    EXPECT_FALSE(none.granted());
}

TEST(Bookmark, RecordsTheFolderAndGrantsItsScopeWhenResolved) {
    TempHome home;
    fs::create_directories(home / "elsewhere/folder");
    auto made = Bookmark::create(home / "elsewhere/folder");
    ASSERT_TRUE(made) << made.error().debug();
    auto resolved = Bookmark::resolve(*made);
    ASSERT_TRUE(resolved) << resolved.error().debug();
    EXPECT_EQ(resolved->folder, home / "elsewhere/folder");
    EXPECT_FALSE(resolved->stale);
    // This test never calls grant() itself, so the start can only succeed if the bookmark calls
    // granted the path. The stop after it returns the count to where it was, since the scopes
    // object is shared by the whole process.
    EXPECT_TRUE(SecurityScopes::shared().start(resolved->folder));
    SecurityScopes::shared().stop(resolved->folder);

    EXPECT_FALSE(Bookmark::create(home / "absent"));
    // Valid JSON is not enough: an array, a "v" of 2 beside a usable path, a missing path and an
    // empty path are all refused, as is plain text. Each is a decode error, which callers can tell
    // from a folder that is gone.
    for (std::string bad : {"", "[]", "{\"v\":2,\"path\":\"/x\"}", "{\"v\":1}", "{\"v\":1,\"path\":\"\"}", "bookmark"}) {
        auto r = Bookmark::resolve(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().domain, AppError::Domain::decode) << bad;
    }
}

TEST(CloudItems, OnlyAMarkedFolderIsOne) {
    TempHome home;
    fs::create_directories(home / "plain");
    fs::create_directories(home / "cloud");
    // The mark is an extended attribute whose value is the single byte "1", without a terminator.
    // A file system that refuses user attributes cannot hold the mark, so the test is skipped
    // there instead of failing.
    if (::setxattr((home / "cloud").c_str(), ubiquitousAttribute, "1", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes on " << home.path();
    EXPECT_EQ(isUbiquitousItem(home / "plain"), Outcome<bool>(false));
    EXPECT_EQ(isUbiquitousItem(home / "cloud"), Outcome<bool>(true));
    // A path that does not exist is an ordinary "no", not an error.
    EXPECT_EQ(isUbiquitousItem(home / "absent"), Outcome<bool>(false));
}

TEST(AppLog, PrivateArgumentsAreRedacted) {
    struct Case {
        std::string_view format;
        std::initializer_list<std::string_view> args;
        std::string line;
    } cases[] = {
        {"同步失败：%{private}s", {"Vesk 服务端返回 HTTP 500：boom"}, "同步失败：<private>"},
        {"%{public}s / %{private}s", {"round", "alice:secret"}, "round / <private>"},
        {"no arguments", {}, "no arguments"},
        {"missing %{public}s", {}, "missing "},
    };
    // Placeholders take their arguments in order: in the second case "round" is public and stays,
    // while "alice:secret" becomes <private>. A placeholder with no argument left turns into
    // nothing, as in "missing ".
    for (const auto& c : cases) EXPECT_EQ(redactedLine(c.format, c.args), c.line) << c.format;

    // Qt takes a plain function pointer as its handler, so the lambda below cannot capture and has
    // to reach its results through statics. They outlive one run of the test, hence the clear.
    static std::vector<std::string> lines;
    static std::string category;
    lines.clear();
    auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtCriticalMsg) {
            // The category pointer may be null, and a std::string must not be built from null.
            category = context.category ? context.category : "";
            lines.push_back(text.toStdString());
        }
    });
    logError(folderSyncLog(), "同步失败：%{private}s", {"Vesk 传输失败：password=hunter2"});
    // The old handler goes back before the first assertion, because a failing ASSERT returns at
    // once and would leave this one installed for later tests.
    qInstallMessageHandler(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "同步失败：<private>");
    EXPECT_EQ(category, "FolderSync");
}

// Collects a watch's reports from its thread.
class Reports {
public:
    void add(FolderReport r) {
        std::lock_guard lock(mutex_);
        all_.push_back(r);
    }
    // Empties the list as it hands it over, so each check sees only what was reported since the
    // one before.
    std::vector<FolderReport> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(all_, {});
    }
    // Waits until `r` was reported, then a short quiet time for its companions.
    std::vector<FolderReport> until(FolderReport r) {
        // The result of the wait is not used: if the report never comes, whatever did arrive is
        // returned and the caller's comparison fails showing it. The lock is held only for each
        // look, so the watch thread can add reports in between.
        waitFor([&] {
            std::lock_guard lock(mutex_);
            return std::find(all_.begin(), all_.end(), r) != all_.end();
        });
        std::this_thread::sleep_for(50ms);
        return take();
    }

private:
    // Guards all_, which the watch's thread fills while the test's thread searches and empties it.
    std::mutex mutex_;
    std::vector<FolderReport> all_;
};

// For steps that may bring companion reports. Where exactly one report is allowed, the tests
// compare the whole list instead.
bool has(const std::vector<FolderReport>& v, FolderReport r) { return std::find(v.begin(), v.end(), r) != v.end(); }

TEST(FolderWatch, TurnsRealFileOperationsIntoTheFiveReports) {
    TempHome home;
    const fs::path root = home / "folder";
    fs::create_directories(root / "sub");
    writeFile(root / "sub/old.txt", "old");
    Reports reports;
    // The callback refers to reports, which is declared before the watch and therefore destroyed
    // after it.
    auto watch = FolderWatch::start(root, [&](FolderReport r) { reports.add(r); });
    ASSERT_TRUE(watch) << watch.error().debug();

    writeFile(root / "new.txt", "hello");
    auto got = reports.until(FolderReport::subitemAppeared);
    EXPECT_TRUE(has(got, FolderReport::subitemAppeared));
    EXPECT_FALSE(has(got, FolderReport::subitemDeleted));

    // "sub" was there before the watch started, so this report shows that existing subfolders are
    // watched too. One write may be reported more than once, so the loop checks the kind and not
    // the number.
    writeFile(root / "sub/old.txt", "changed below the root");
    got = reports.until(FolderReport::subitemChanged);
    for (FolderReport r : got) EXPECT_EQ(r, FolderReport::subitemChanged);

    fs::rename(root / "new.txt", root / "sub/renamed.txt");
    // Both ends of the rename lie inside the watched tree, so it is a single move, not a deletion
    // and an appearance.
    EXPECT_EQ(reports.until(FolderReport::subitemMoved), std::vector<FolderReport>{FolderReport::subitemMoved});

    fs::remove(root / "sub/renamed.txt");
    EXPECT_EQ(reports.until(FolderReport::subitemDeleted), std::vector<FolderReport>{FolderReport::subitemDeleted});

    // A directory that appears is watched with what is below it; one that leaves is not.
    fs::create_directories(home / "outside/deep");
    // "deep" already exists when its parent is renamed into place and gets no operation of its
    // own, so the watch has to look for it. The write two levels down depends on that.
    fs::rename(home / "outside", root / "moved-in");
    EXPECT_TRUE(has(reports.until(FolderReport::subitemAppeared), FolderReport::subitemAppeared));
    writeFile(root / "moved-in/deep/file", "x");
    EXPECT_TRUE(has(reports.until(FolderReport::subitemAppeared), FolderReport::subitemAppeared));
    fs::rename(root / "moved-in", home / "gone");
    // The new place lies outside the root, so for the watch this move is a deletion.
    EXPECT_EQ(reports.until(FolderReport::subitemDeleted), std::vector<FolderReport>{FolderReport::subitemDeleted});
    writeFile(home / "gone/deep/after", "x");
    // Nothing is expected here, so there is no report to wait for, and a fixed pause gives a wrong
    // one time to arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports.take(), std::vector<FolderReport>{}) << "a folder that left is not watched";

    // The root itself moving.
    fs::rename(root, home / "folder-moved");
    EXPECT_EQ(reports.until(FolderReport::itemMoved), std::vector<FolderReport>{FolderReport::itemMoved});
    // The watch goes on naming the path it was started with, even after the folder has moved away
    // from it.
    EXPECT_EQ((*watch)->root(), root);
    EXPECT_TRUE((*watch)->complete());

    (*watch)->stop();
    writeFile(home / "folder-moved/late", "x");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports.take(), std::vector<FolderReport>{});
}

TEST(FolderWatch, AMissingFolderCannotBeWatched) {
    TempHome home;
    auto watch = FolderWatch::start(home / "absent", [](FolderReport) {});
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().domain, AppError::Domain::system);
}

TEST(FolderPresenter, CallsBackOncePerReportAndStopsItsOwnAccess) {
    TempHome home;
    const fs::path own = home / "Documents/folder";
    const fs::path picked = home / "picked";
    fs::create_directories(own);
    fs::create_directories(picked);
    std::atomic<int> changes{0};
    std::thread::id callbackThread;
    auto presenter = FolderPresenter::create(own, [&] {
        // The thread id is a plain variable, written before the atomic count goes up, so a reader
        // that has seen the count also sees the id.
        callbackThread = std::this_thread::get_id();
        ++changes;
    });
    ASSERT_TRUE(presenter) << presenter.error().debug();
    EXPECT_FALSE((*presenter)->acquired());
    EXPECT_EQ((*presenter)->presentedItemURL(), own);

    ::mkdir((own / "a").c_str(), 0755);                 // appeared
    // Directories are used because they have no content to write: three operations then make
    // exactly three reports, with no extra change reports between them.
    fs::rename(own / "a", own / "b");                    // moved
    ::rmdir((own / "b").c_str());                        // deleted
    ASSERT_TRUE(waitFor([&] { return changes >= 3; }));
    // The wait above ends at the third callback; this pause lets a surplus fourth one show up
    // before the exact count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(changes, 3);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    (*presenter)->remove();
    ::mkdir((own / "c").c_str(), 0755);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(changes, 3);

    SecurityScopes::shared().grant(picked);
    // Creating the presenter starts the granted scope, which makes acquired() true and the count
    // 1. Destroying it through reset() gives that start back. The first presenter's folder was
    // never granted, so it had nothing to acquire and still worked.
    auto scoped = FolderPresenter::create(picked, [] {});
    ASSERT_TRUE(scoped);
    EXPECT_TRUE((*scoped)->acquired());
    EXPECT_EQ(SecurityScopes::shared().active(picked), 1);
    scoped->reset();
    EXPECT_EQ(SecurityScopes::shared().active(picked), 0);

    auto missing = FolderPresenter::create(home / "absent", [] {});
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace orvane
