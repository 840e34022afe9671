// The app's reader on the open-edits list that the engine's own recorder writes. The bindings have
// no call that writes that list, so this one of the app's tests builds against the engine.
#include <gtest/gtest.h>

#include "ActivityFiles.h"
#include "AppTesting.h"
#include "SyncActivity.h"

// The engine.
#include "activity.h"
#include "held_file_watch.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::OpenEdits;
using testing::waitFor;
using testing::writeFile;

TEST_F(OpenEdits, ReadsTheListTheEnginesRecorderWrites) {
    writeFile(home / "held.txt", "still open in an editor");
    vesk::activity::Snapshot started;
    started.attempts = 1;  // as a round's start counts it
    vesk::activity::Recorder recorder(started, snapshot());
    auto observed = vesk::held_file_watch::HeldFileWatch::observe(home / "held.txt");
    ASSERT_TRUE(observed);
    recorder.held_files().emplace();
    (*recorder.held_files())[observed->path] = *observed;
    recorder.finish(true);

    auto held = SyncActivity::openEdits(list());
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].path, (home / "held.txt").string());
    EXPECT_EQ((*held)[0].size, 23);
    EXPECT_TRUE((*held)[0].changed_ns);
    EXPECT_EQ(SyncActivity::read(state, session).pending_editors, 1u);

    auto w = watch();
    testing::spin(60ms);
    EXPECT_EQ(calls, 0) << "the engine's times are the file's times";
    writeFile(home / "held.txt", "edited meanwhile");
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
}

}  // namespace
}  // namespace orvane
