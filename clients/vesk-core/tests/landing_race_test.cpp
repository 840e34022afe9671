// A local process that swaps a folder's subfolder with a link to somewhere else, over and over,
// while rounds land files in that subfolder: no file may ever land where the link points.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/folder_round.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class LandingRace : public testing::FolderRound {
protected:
    LandingRace() : FolderRound("0123456789abcdef-1a7c3") {}
};

// Spins for `us` microseconds.
void spin(long us) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// The other process: whenever a file lands in the folder `a` (the next landing then follows
// shortly), waits a while, a different one each time, then exchanges `a` and the link `b`
// (renameat2 RENAME_EXCHANGE) for some microseconds and back, until `stop`. Every exchange is
// undone before the loop looks at `stop`, so `a` is the folder again when it ends.
void swap_on_landings(const fs::path& a, const fs::path& b, const std::atomic<bool>& stop,
                      std::atomic<unsigned long>& swaps) {
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, a.c_str(), IN_MOVED_TO | IN_CREATE), 0);
    alignas(struct inotify_event) char events[4096];
    unsigned long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        struct pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        while (::read(watch, events, sizeof events) > 0) {
        }
        spin(static_cast<long>(n % 40) * 50);  // 0 to 2 ms, by turns
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) continue;
        ++n;
        swaps.fetch_add(1, std::memory_order_relaxed);
        spin(150);
        while (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        }
    }
    ::close(watch);
}

TEST_F(LandingRace, SubfolderSwappedForALinkNeverSendsALandingOutside) {
    seed({{{"path", "sub/first.txt"}, {"text", "first"}}});
    ASSERT_FOLDER_ROUND_OK(round());

    // The link lies beside the folder and points to a folder outside it.
    const fs::path outside = dir_.path() / "outside";
    const fs::path link = dir_.path() / "link";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, link);

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread swapper(swap_on_landings, folder() / "sub", link, std::cref(stop), std::ref(swaps));

    // Bounded in rounds and files, not in time. A round may fail when it meets the link; it must
    // never land a file through it.
    constexpr int ROUNDS = 12;
    constexpr int FILES = 40;
    for (int r = 0; r < ROUNDS; ++r) {
        nlohmann::json files = nlohmann::json::array();
        for (int i = 0; i < FILES; ++i)
            files.push_back({{"path", "sub/r" + std::to_string(r) + "-" + std::to_string(i) + ".txt"},
                             {"text", "body " + std::to_string(i)}});
        seed(files);
        (void)round();
    }
    stop = true;
    swapper.join();

    EXPECT_GT(swaps.load(), 0u);
    EXPECT_TRUE(fs::is_empty(outside)) << fs::begin(fs::directory_iterator(outside))->path();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder() / "sub")));

    // With the swapping over, rounds go on as before.
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace vesk
