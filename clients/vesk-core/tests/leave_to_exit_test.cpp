// What a round leaves to its process's exit.
#include "commands/leave_to_exit.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"

namespace vesk::commands {
namespace {

json::Value listing_of(int entries) {
    json::Value listing = json::Value::array();
    for (int i = 0; i < entries; ++i) listing.push_back({{"path", "f" + std::to_string(i)}, {"size", i}});
    return listing;
}

// A process that runs many rounds frees each round's structures where they go out of scope.
TEST(LeaveToExit, AProcessThatRunsManyRoundsKeepsNothing) {
    ASSERT_FALSE(round_memory_left_to_exit());
    json::Value listing = listing_of(3);
    std::vector<std::string> paths{"a", "b"};
    leave_to_exit(listing);
    leave_to_exit(paths);
    EXPECT_EQ(listing, listing_of(3));
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
}

// The last step of a round in a process that ends with it: the structures are taken over
// untouched and the round's variables are left empty, with nothing of theirs to free.
[[noreturn]] void leave_and_exit() {
    leave_round_memory_to_exit();
    json::Value listing = listing_of(1000);
    const json::Value* first = &listing[0];
    std::map<std::string, std::string, std::less<>> by_path{{"a", "1"}, {"b", "2"}};
    leave_to_exit(listing);
    leave_to_exit(by_path);
    // The first entry of the listing that was kept is still where it was, whole.
    bool kept = listing.is_null() && by_path.empty() && (*first)["path"] == "f0" && round_memory_left_to_exit();
    std::_Exit(kept ? 0 : 1);
}

TEST(LeaveToExitDeathTest, AProcessThatEndsWithItsRoundKeepsTheStructuresWhole) {
    EXPECT_EXIT(leave_and_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::commands
