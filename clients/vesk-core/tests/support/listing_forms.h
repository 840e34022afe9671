// A listing read in both of the forms the engine holds it in: as one JSON value and held
// compactly (`listing::ServerListing`), so that a test asks a reader the same question of each.
#pragma once

#include <string_view>

#include "json.h"
#include "listing_store.h"

namespace vesk::testing {

// Calls `read(view, form)` over `listing` as a value ("value") and over a compact copy of it
// ("compact").
template <typename Read>
void in_both_forms(const json::Value& listing, Read&& read) {
    read(listing::ListingView(listing), std::string_view("value"));
    const listing::ServerListing held = listing::ServerListing::from_value(listing);
    read(listing::ListingView(held), std::string_view("compact"));
}

}  // namespace vesk::testing
