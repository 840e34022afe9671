// The capability flags of a listing: one table of every flag against every form a value can take.
// Only the JSON integer 1 offers a capability, whether it was read from text or built in place.
#include "listing_flags.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "commands.h"

namespace vesk {
namespace {

using json::Value;

// Each flag: its member and what it sets when the member alone holds 1.
struct Flag {
    const char* member;
    bool ListingFlags::*field;
};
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

TEST(ListingFlags, OnlyTheIntegerOneOffersACapability) {
    for (const Flag& flag : FLAGS) {
        for (const Form& form : FORMS) {
            Value listing = Value::object();
            listing[flag.member] = form.value;
            const ListingFlags f = ListingFlags::of(listing);
            for (const Flag& other : FLAGS)
                EXPECT_EQ(f.*other.field, other.member == flag.member && form.offered)
                    << flag.member << " = " << form.name << ", read as " << other.member;
            EXPECT_EQ(flag_is_one(listing, flag.member), form.offered) << flag.member << " = " << form.name;
            EXPECT_FALSE(f.empty_directory_deletes) << flag.member << " = " << form.name;
            EXPECT_FALSE(f.directory_move);
        }
    }
}

TEST(ListingFlags, CombinedAndPresenceFlags) {
    for (const Form& form : FORMS) {
        Value listing = Value::parse(R"({"emptyDirectoryDeletes":1})");
        listing["snapshotAttempts"] = form.value;
        EXPECT_EQ(ListingFlags::of(listing).empty_directory_deletes, form.offered) << form.name;
        EXPECT_EQ(commands::supports_current_attempts(listing), form.offered) << form.name;

        Value moved = Value::object();
        moved["directoryMove"] = form.value;
        EXPECT_TRUE(ListingFlags::of(moved).directory_move) << form.name;
    }
    EXPECT_FALSE(ListingFlags::of(Value::parse(R"({"snapshotAttempts":1})")).empty_directory_deletes);
    for (const char* text : {"[1]", "1", "null", R"("directoryExchanges")"}) {
        const ListingFlags f = ListingFlags::of(Value::parse(text));
        EXPECT_FALSE(f.exchanges || f.attempts || f.pages || f.directory_move || f.revision_id) << text;
        EXPECT_FALSE(flag_is_one(Value::parse(text), "directoryExchanges")) << text;
    }
    EXPECT_EQ(ListingFlags::of(Value::parse(R"({"id":"r1"})")).revision_id, "r1");
    EXPECT_FALSE(ListingFlags::of(Value::parse(R"({"id":null})")).revision_id);
}

}  // namespace
}  // namespace vesk
