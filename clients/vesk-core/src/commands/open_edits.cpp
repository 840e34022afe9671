/*
 * Turns the journal record of a held edit into JSON text and back; both readers and the text
 * parser end in one template, so they accept the same records.
 */
#include "commands/open_edits.h"

namespace vesk::open_edits {

json::Ordered Intent::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["relative"] = relative;
    o["whole"] = whole;
    o["expected_id"] = expected_id;
    // Written even when empty, so the array form keeps five positions and keep_original stays at
    // index 4.
    o["staged_id"] = staged_id ? json::Ordered(*staged_id) : json::Ordered(nullptr);
    o["keep_original"] = keep_original;
    return o;
}

std::string Intent::to_text() const { return json::dump(to_ordered()); }

namespace {

template <class J>
Result<Intent> read_intent(const J& v) {
    // The order of this list fixes the indices used below: moving a name means changing its number
    // too, or values land in the wrong members.
    VESK_ASSIGN(auto f, json::Fields<J>::read(v, {"relative", "whole", "expected_id", "staged_id", "keep_original"},
                                              "held edit intent"));
    Intent in;
    VESK_ASSIGN(const J* relative, f.required(0));
    VESK_ASSIGN(in.relative, json::to_string(*relative, "held edit intent.relative"));
    VESK_ASSIGN(const J* whole, f.required(1));
    VESK_ASSIGN(in.whole, json::to_string(*whole, "held edit intent.whole"));
    VESK_ASSIGN(const J* expected, f.required(2));
    VESK_ASSIGN(in.expected_id, json::to_string(*expected, "held edit intent.expected_id"));
    // Absence is no error here, unlike the other four: staged_id stays empty, so a record written
    // with null reads back equal.
    if (const J* staged = f.get(3)) {
        VESK_ASSIGN(auto s, json::to_string(*staged, "held edit intent.staged_id"));
        in.staged_id = std::move(s);
    }
    VESK_ASSIGN(const J* keep, f.required(4));
    VESK_ASSIGN(in.keep_original, json::to_bool(*keep, "held edit intent.keep_original"));
    return in;
}

}  // namespace

Result<Intent> Intent::from_json(const json::Value& v) { return read_intent(v); }
Result<Intent> Intent::from_json(const json::Ordered& v) { return read_intent(v); }

Result<Intent> Intent::parse(std::string_view bytes) {
    VESK_ASSIGN(auto v, json::parse(bytes));
    return read_intent(v);
}

}  // namespace vesk::open_edits
