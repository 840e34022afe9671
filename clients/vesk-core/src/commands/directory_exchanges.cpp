/*
 * Turns a pending folder exchange into its JSON text and back. Writing builds an ordered object
 * and dumps it. Reading, whether from a text or from either JSON value type, ends in one shared
 * template, so the same member checks apply to each. The first check that fails ends the read with
 * its error.
 */
#include "commands/directory_exchanges.h"

#include <fmt/format.h>

namespace vesk::directory_exchanges {

// Members come out in the order assigned here, so moving a line changes the text that `to_text`
// gives for the same intent.
json::Ordered Intent::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["base"] = base;
    o["remote"] = remote ? json::Ordered(*remote) : json::Ordered(nullptr);
    o["paths"] = json::Ordered::array({paths.first, paths.second});
    o["witnesses"] = json::Ordered::array({witnesses.first, witnesses.second});
    o["stage"] = stage;
    return o;
}

std::string Intent::to_text() const { return json::dump(to_ordered()); }

namespace {

template <class J>
Result<std::pair<std::string, std::string>> read_pair(const J& v, std::string_view what) {
    if (!v.is_array())
        return fail(json::error(fmt::format("{}: expected an array of two strings, found {}", what,
                                            json::detail::type_name_of(v.type()))));
    // Must come before the indexing below: ["a"] stops here with "invalid length 1", so v[1] is
    // not reached.
    if (v.size() != 2)
        return fail(json::error(fmt::format("{}: invalid length {}, expected an array of two strings", what,
                                            v.size())));
    std::pair<std::string, std::string> out;
    VESK_ASSIGN(out.first, json::to_string(v[0], what));
    VESK_ASSIGN(out.second, json::to_string(v[1], what));
    return out;
}

template <class J>
Result<Intent> read_intent(const J& v) {
    // The numbers passed to `required` and `get` below are positions in this name list, so both
    // must change together.
    VESK_ASSIGN(auto f, json::Fields<J>::read(v, {"base", "remote", "paths", "witnesses", "stage"},
                                              "directory exchange intent"));
    Intent in;
    VESK_ASSIGN(const J* base, f.required(0));
    VESK_ASSIGN(in.base, json::to_string(*base, "directory exchange intent.base"));
    // The one member read without `required`: when it is absent, `remote` stays empty and the read
    // goes on.
    if (const J* remote = f.get(1)) {
        VESK_ASSIGN(auto r, json::to_string(*remote, "directory exchange intent.remote"));
        in.remote = std::move(r);
    }
    VESK_ASSIGN(const J* paths, f.required(2));
    VESK_ASSIGN(in.paths, read_pair(*paths, "directory exchange intent.paths"));
    VESK_ASSIGN(const J* witnesses, f.required(3));
    VESK_ASSIGN(in.witnesses, read_pair(*witnesses, "directory exchange intent.witnesses"));
    VESK_ASSIGN(const J* stage, f.required(4));
    VESK_ASSIGN(in.stage, json::to_string(*stage, "directory exchange intent.stage"));
    return in;
}

}  // namespace

Result<Intent> Intent::from_json(const json::Value& v) { return read_intent(v); }
Result<Intent> Intent::from_json(const json::Ordered& v) { return read_intent(v); }

Result<Intent> Intent::parse(std::string_view text) {
    VESK_ASSIGN(auto v, json::parse(text));
    return read_intent(v);
}

}  // namespace vesk::directory_exchanges
