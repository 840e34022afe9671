// The capability flags of a listing: one table of every flag against every form a value can take.
// Only the JSON integer 1 offers a capability, whether it was read from text or built in place.
#include "listing_flags.h"

#include <cstdint>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "commands.h"
#include "support/listing_forms.h"

namespace vesk {
namespace {

using json::Value;

// Each flag: its member and what it sets when the member alone holds 1.
struct Flag {
    const char* member;
    // A pointer to member lets one loop read whichever flag a row names, so a new capability needs
    // just a new row in the table.
    bool ListingFlags::*field;
};
// "emptyDirectoryDeletes" is paired with `empty_deletes_offered`, the plain reading of that
// member. `empty_directory_deletes` is left out because it needs a second member as well; it has
// its own checks below.
constexpr Flag FLAGS[] = {
    {"directoryTreeDeletes", &ListingFlags::tree_deletes},
    {"snapshotAttempts", &ListingFlags::attempts},
    {"emptyDirectoryDeletes", &ListingFlags::empty_deletes_offered},
    {"directoryRecreations", &ListingFlags::recreations},
    {"directoryExchanges", &ListingFlags::exchanges},
    {"crossParentDirectoryExchanges", &ListingFlags::cross_parent_exchanges},
    {"snapshotPages", &ListingFlags::pages},
};

// The forms a member's value can take, as the service sends them or as code builds them.
struct Form {
    const char* name;
    Value value;
    bool offered;
};
// The signed rows hold the number as a signed integer built in place, so a flag may not depend on
// how the integer came about. The 1.0, true and "1" rows would pass a loose comparison with 1 and
// must still be refused.
const Form FORMS[] = {
    {"1", Value::parse("1"), true},
    {"signed 1", Value(std::int64_t{1}), true},
    {"2", Value::parse("2"), false},
    {"signed 2", Value(std::int64_t{2}), false},
    {"-1", Value::parse("-1"), false},
    {"0", Value::parse("0"), false},
    {"1.0", Value::parse("1.0"), false},
    {"true", Value::parse("true"), false},
    {"text 1", Value::parse(R"("1")"), false},
    {"null", Value(nullptr), false},
    {"array of 1", Value::parse("[1]"), false},
};

// Seven flags against eleven forms make 77 listings of one member each, and all seven flags are
// read back from each listing.
TEST(ListingFlags, OnlyTheIntegerOneOffersACapability) {
    for (const Flag& flag : FLAGS) {
        for (const Form& form : FORMS) {
            Value listing = Value::object();
            listing[flag.member] = form.value;
            const ListingFlags f = ListingFlags::of(listing);
            // The other six flags must stay false, which catches a flag read under the wrong
            // member name. Comparing `member` as pointers is enough here, since both sides come
            // out of the same table.
            for (const Flag& other : FLAGS)
                EXPECT_EQ(f.*other.field, other.member == flag.member && form.offered)
                    << flag.member << " = " << form.name << ", read as " << other.member;
            EXPECT_EQ(flag_is_one(listing, flag.member), form.offered) << flag.member << " = " << form.name;
            // Holds even for "emptyDirectoryDeletes" set to 1, because this listing has no
            // "snapshotAttempts".
            EXPECT_FALSE(f.empty_directory_deletes) << flag.member << " = " << form.name;
            EXPECT_FALSE(f.directory_move);
        }
    }
}

TEST(ListingFlags, CombinedAndPresenceFlags) {
    for (const Form& form : FORMS) {
        // One half of the pair is fixed at 1, so the combined flag has to follow the form given to
        // "snapshotAttempts".
        Value listing = Value::parse(R"({"emptyDirectoryDeletes":1})");
        listing["snapshotAttempts"] = form.value;
        EXPECT_EQ(ListingFlags::of(listing).empty_directory_deletes, form.offered) << form.name;
        EXPECT_EQ(commands::supports_current_attempts(listing), form.offered) << form.name;

        // Here presence alone counts: 0, null and the other refused forms still set
        // `directory_move`.
        Value moved = Value::object();
        moved["directoryMove"] = form.value;
        EXPECT_TRUE(ListingFlags::of(moved).directory_move) << form.name;
    }
    // The other half alone: attempts without "emptyDirectoryDeletes" do not give the combined
    // flag.
    EXPECT_FALSE(ListingFlags::of(Value::parse(R"({"snapshotAttempts":1})")).empty_directory_deletes);
    // Listings that are no object must read as having no members. The last one is a string that
    // spells a flag's name, which a lookup must not take for the member itself.
    for (const char* text : {"[1]", "1", "null", R"("directoryExchanges")"}) {
        const ListingFlags f = ListingFlags::of(Value::parse(text));
        EXPECT_FALSE(f.exchanges || f.attempts || f.pages || f.directory_move || f.revision_id) << text;
        EXPECT_FALSE(flag_is_one(Value::parse(text), "directoryExchanges")) << text;
    }
    EXPECT_EQ(ListingFlags::of(Value::parse(R"({"id":"r1"})")).revision_id, "r1");
    EXPECT_FALSE(ListingFlags::of(Value::parse(R"({"id":null})")).revision_id);
}

// The flags are the head's, whatever the entries hold: a listing as one value and held compactly
// read alike.
TEST(ListingFlags, BothFormsOfAListingGiveTheSameFlags) {
    // Gathers the fields in a tuple, so one comparison covers them; a field added to the flags
    // must be added here too.
    auto fields = [](const ListingFlags& f) {
        return std::tuple{f.revision_id, f.tree_deletes, f.empty_directory_deletes, f.attempts, f.empty_deletes_offered,
                          f.recreations, f.exchanges, f.cross_parent_exchanges, f.pages, f.directory_move};
    };
    // The texts put flag names and an "id" inside entries, and inside an "entries" that is an
    // object, where they must not count as the listing's own.
    const char* const texts[] = {
        R"({"id":"r1","snapshotAttempts":1,"emptyDirectoryDeletes":1,"directoryTreeDeletes":1,
            "directoryRecreations":1,"directoryExchanges":1,"crossParentDirectoryExchanges":1,"snapshotPages":1,
            "directoryMove":{"from":"a","to":"b"},"entries":[{"path":"a","kind":"dir"},7,{"path":"b","x":[1]}]})",
        R"({"id":7,"snapshotAttempts":1.0,"directoryExchanges":"1","directoryMove":null})",
        R"({"id":"r2","snapshotAttempts":1,"entries":{"snapshotPages":1}})",
        R"({"id":"r3","directoryTreeDeletes":1,"entries":null})",
        R"({"entries":[{"snapshotAttempts":1,"id":"r4"}]})",
        R"([{"snapshotAttempts":1}])",
        R"("directoryExchanges")",
    };
    for (const char* text : texts) {
        const ListingFlags expected = ListingFlags::of(Value::parse(text));
        testing::in_both_forms(Value::parse(text), [&](const listing::ListingView& view, std::string_view form) {
            EXPECT_EQ(fields(ListingFlags::of(view)), fields(expected)) << text << " (" << form << ")";
            EXPECT_EQ(commands::supports_current_attempts(view), expected.attempts) << text << " (" << form << ")";
        });
    }
    // The loop only shows that two readings agree, and both could be wrong alike. These two lines
    // pin actual results; they pick texts by index, so the order of `texts` matters.
    EXPECT_TRUE(ListingFlags::of(Value::parse(texts[0])).directory_move);
    EXPECT_FALSE(ListingFlags::of(Value::parse(texts[4])).attempts);
}

}  // namespace
}  // namespace vesk
