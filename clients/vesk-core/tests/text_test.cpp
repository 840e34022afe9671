// The shared text helpers, case by case.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "text.h"

namespace vesk::text {
namespace {

TEST(Text, AsciiLowerLowersOnlyAsciiLettersWhateverSurroundsThem) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {"ABC", "abc"},
        {"@[`{AZaz09", "@[`{azaz09"},  // the bytes beside the letters stay
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
        {"ÄBCDEFGHÖ", "ÄbcdefghÖ"},  // a word with non-ASCII bytes
        {"\xff\xc0\xdaXYZ-ABCDEFGH", "\xff\xc0\xdaxyz-abcdefgh"},
        {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.want) << c.in;
}

TEST(Text, ResizeUnfilledGivesTheSizeAskedWhateverTheCapacityGrowsTo) {
    for (std::size_t size : {0, 1, 15, 16, 20, 29, 30, 31, 100, 70000}) {
        std::string empty;
        text::resize_unfilled(empty, size);
        EXPECT_EQ(empty.size(), size);
        // Grown past its capacity, but to less than twice it.
        std::string held(20, 'x');
        const std::size_t grown = held.capacity() + 1 + size % 7;
        text::resize_unfilled(held, grown);
        EXPECT_EQ(held.size(), grown);
        EXPECT_EQ(held.substr(0, 20), std::string(20, 'x'));
    }
}

TEST(Text, ValidUtf8RefusesEveryIllFormedSequence) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"é中😀", true},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe4\xb8", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Text, StartsBelowMeansStrictlyInsideTheFolder) {
    EXPECT_TRUE(starts_below("a/b", "a"));
    EXPECT_TRUE(starts_below("a/b/c", "a/b"));
    EXPECT_FALSE(starts_below("a", "a"));
    EXPECT_FALSE(starts_below("ab", "a"));
    EXPECT_FALSE(starts_below("b/a", "a"));
}

}  // namespace
}  // namespace vesk::text
