/*
 * Reads a listing's head once into plain booleans and a copied id, so the result holds no
 * reference to the listing and does not follow later changes to it.
 */
#include "listing_flags.h"

#include <cstdint>

namespace vesk {

bool flag_is_one(const json::Value& object, std::string_view member) {
    if (!object.is_object()) return false;
    auto it = object.find(member);
    if (it == object.end()) return false;
    // An integer may be held as unsigned or signed, so a 1 of either kind counts; 1.0 is neither
    // and gives false.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    return it->is_number_integer() && it->get<std::int64_t>() == 1;
}

ListingFlags ListingFlags::of(const listing::ListingView& view) {
    const json::Value& listing = view.head();
    ListingFlags f;
    if (!listing.is_object()) return f;
    auto id = listing.find("id");
    if (id != listing.end() && id->is_string()) f.revision_id = id->get<std::string>();
    f.tree_deletes = flag_is_one(listing, "directoryTreeDeletes");
    f.attempts = flag_is_one(listing, "snapshotAttempts");
    f.empty_deletes_offered = flag_is_one(listing, "emptyDirectoryDeletes");
    // Needs both members: with "snapshotAttempts" 0 and "emptyDirectoryDeletes" 1,
    // empty_deletes_offered is true but this stays false.
    f.empty_directory_deletes = f.attempts && f.empty_deletes_offered;
    f.recreations = flag_is_one(listing, "directoryRecreations");
    f.exchanges = flag_is_one(listing, "directoryExchanges");
    f.cross_parent_exchanges = flag_is_one(listing, "crossParentDirectoryExchanges");
    f.pages = flag_is_one(listing, "snapshotPages");
    f.directory_move = listing.contains("directoryMove");
    return f;
}

}  // namespace vesk
