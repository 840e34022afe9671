/*
 * Checks that `receipt_is`, which judges a stored text without building one, agrees with
 * `receipt_at`, which builds the receipt. A fixed clock and hash keep the results repeatable. Each
 * case builds the receipt if there is one, derives near misses from it and puts every text to
 * both.
 */
#include "commands/verified_files.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::verified_files {
namespace {

using Clock = std::chrono::system_clock;

// Modification time and size stay fixed, so the cases differ in device, inode and change time
// alone.
commands::LocalFileVersion version(std::uint64_t device, std::uint64_t inode, std::int64_t changed_s,
                                   std::int64_t changed_ns) {
    commands::LocalFileVersion v;
    v.device = device;
    v.inode = inode;
    v.changed_s = changed_s;
    v.changed_ns = changed_ns;
    v.modified_ns = 1;
    v.size = 5;
    return v;
}

// A stored receipt is recognised exactly where the receipt made now would be that very text.
TEST(Receipt, ComparedWithoutMakingItIsTheTextItWouldBe) {
    const std::optional<Volume> volume = Volume{0x2a};
    const auto now = Clock::time_point(std::chrono::seconds(1'700'000'000));
    const std::string whole(64, 'c');
    // The numbers are in hexadecimal: 1'600'000'000 seconds is 5f5e1000.
    EXPECT_EQ(Volume::receipt_at(volume, version(0x2a, 0xff, 1'600'000'000, 7), whole, now),
              "1/2a/ff/5f5e1000/7/" + whole);

    struct Case {
        const char* name;
        std::optional<Volume> volume;
        commands::LocalFileVersion version;
    };
    const std::vector<Case> cases{
        {"settled", volume, version(0x2a, 0xff, 1'600'000'000, 7)},
        {"large numbers", Volume{~0ull}, version(~0ull, ~0ull - 1, 1'699'999'998, 999'999'999)},
        {"changed within the second", volume, version(0x2a, 3, 1'699'999'999, 5)},
        {"changed after now", volume, version(0x2a, 3, 1'800'000'000, 5)},
        {"another device", volume, version(0x2b, 3, 1'600'000'000, 5)},
        {"no change time", volume, version(0x2a, 3, 0, 0)},
        {"no volume", std::nullopt, version(0x2a, 3, 1'600'000'000, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = Volume::receipt_at(c.volume, c.version, whole, now);
        // Without a receipt a well-formed text is tried instead. `made == s` is then false for all
        // the variants, since an empty optional equals no string, not even "".
        const std::string text = made.value_or("1/2a/3/5f5e1000/5/" + whole);
        // The last two long variants keep the length, so comparing sizes is not enough.
        std::vector<std::string> stored{text, text + "c", text.substr(0, text.size() - 1), "x" + text.substr(1),
                                        text.substr(0, text.size() - whole.size()) + std::string(64, 'd'), ""};
        for (const std::string& s : stored)
            EXPECT_EQ(Volume::receipt_is(c.volume, c.version, whole, now, s), made == s) << s;
    }
}

}  // namespace
}  // namespace vesk::verified_files
