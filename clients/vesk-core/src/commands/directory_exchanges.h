// Folder exchanges: two folders of the synced tree trading places.
//
// The one exchange in progress is kept as a JSON text in the anchor store under
// "directory-exchange-pending-v1", so that it survives a crash or a cancelled round. That text
// identifies the exchange byte for byte: the store compares and deletes the key against the exact
// text it was given, so the exchange always passes on the very text it wrote or read, never a new
// encoding of a decoded record (members in another order, or blanks, encode differently).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "json.h"

namespace vesk::directory_exchanges {

// The pending folder exchange.
struct Intent {
    // The revision id the exchange request is based on.
    std::string base;
    // A further text the exchange records with the request; absent is written as null.
    std::optional<std::string> remote;
    // The two folders that trade places, relative to the synced folder, in request order.
    std::pair<std::string, std::string> paths;
    // The directory identities of the two folders when the exchange was requested, in the order
    // of `paths` (the anchor rows of both paths must still carry them when the swap is applied).
    std::pair<std::string, std::string> witnesses;
    // A temporary entry name made when the exchange was requested.
    std::string stage;

    bool operator==(const Intent&) const = default;

    // {"base","remote","paths","witnesses","stage"} in that order; "remote" null when absent.
    json::Ordered to_ordered() const;
    // to_ordered() written compactly (no blanks, no line breaks): the stored text.
    std::string to_text() const;

    // Reads an object (members in any order, unknown ones skipped, "remote" may be missing or
    // null) or an array of the five values in declared order. "paths" and "witnesses" must be
    // arrays of exactly two strings.
    static Result<Intent> from_json(const json::Value& v);
    static Result<Intent> from_json(const json::Ordered& v);
    // Parses a stored text (exactly one JSON value, a member given twice fails) and reads it.
    static Result<Intent> parse(std::string_view text);
};

}  // namespace vesk::directory_exchanges
