// The capability flags of a server listing, read once by one rule.
//
// The service marks what it can do with members of the listing (and of the page-support reply)
// that hold the JSON integer 1. Every other value counts as "not offered": absence, null, 0, 2,
// -1, 1.0, true and the text "1". Everything that asks about a capability asks `ListingFlags`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "listing_store.h"

namespace vesk {

// Whether `object` has `member` and it holds the JSON integer 1 (false for a non-object).
bool flag_is_one(const json::Value& object, std::string_view member);

struct ListingFlags {
    // The listing's "id" when it is text.
    std::optional<std::string> revision_id;
    // "directoryTreeDeletes": the server deletes whole directory trees.
    bool tree_deletes = false;
    // "snapshotAttempts" and "emptyDirectoryDeletes": empty directories may be published as deleted.
    bool empty_directory_deletes = false;
    // "snapshotAttempts": the server takes commit attempts.
    bool attempts = false;
    // "emptyDirectoryDeletes" alone.
    bool empty_deletes_offered = false;
    // "directoryRecreations": the server takes recreated directories.
    bool recreations = false;
    // "directoryExchanges": the server takes two folders exchanging places.
    bool exchanges = false;
    // "crossParentDirectoryExchanges": the two folders may have different parents.
    bool cross_parent_exchanges = false;
    // "snapshotPages": the server offers paged snapshots.
    bool pages = false;
    // The listing has a "directoryMove" member (whatever its value): a move the server confirmed.
    bool directory_move = false;

    // The flags of the listing's head members (its "entries" are not read).
    static ListingFlags of(const listing::ListingView& listing);
    static ListingFlags of(const json::Value& listing) { return of(listing::ListingView(listing)); }
};

}  // namespace vesk
