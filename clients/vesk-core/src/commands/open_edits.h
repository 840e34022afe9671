// Files held open by other apps.
//
// Every held file has an entry in the held-edits store, whose file "intent" keeps the journal
// record below, so that the protection survives a crash or a cancelled round.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json.h"

namespace vesk::open_edits {

// The journal record of one held file.
struct Intent {
    // The held file's path relative to the synced folder.
    std::string relative;
    // Whole-file digest (lowercase hexadecimal SHA-256) of the held body: the content the file
    // had when the entry was made.
    std::string whole;
    // The identity of the file version that was live when the entry was made.
    std::string expected_id;
    // The identity of the staged file that replaced it, when there is one; absent is written as null.
    std::optional<std::string> staged_id;
    // Whether the held body must stay beside the live file whatever else is found.
    bool keep_original = false;

    bool operator==(const Intent&) const = default;

    // {"relative","whole","expected_id","staged_id","keep_original"} in that order.
    json::Ordered to_ordered() const;
    // to_ordered() written compactly: the bytes of the file "intent".
    std::string to_text() const;

    // Reads an object (members in any order, unknown ones skipped, "staged_id" may be missing or
    // null) or an array of the five values in declared order.
    static Result<Intent> from_json(const json::Value& v);
    static Result<Intent> from_json(const json::Ordered& v);
    // Parses the bytes of a file "intent" (exactly one JSON value, a member given twice fails).
    static Result<Intent> parse(std::string_view bytes);
};

}  // namespace vesk::open_edits
