// A member name that the passes over a listing look up in each of its thousands of entries.
//
// A parsed object holds its short keys as the process's one shared text of each name
// (sorted_members.h), so a member is found by comparing each key's text pointer with the shared
// text of the name: no key text is read. Whatever the object, the answer is that of
// `json::member` (and `json::string_member`): a key held as a text of its own (a long key, a key
// made once the shared keys ran out) is not found by pointer, and a member not found that way is
// looked up by text as before.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

namespace vesk::commands {

class MemberName {
public:
    // `name` must outlive the value (a string literal does).
    explicit MemberName(std::string_view name) : name_(name), shared_(json::detail::shared_key(name)) {}

    // The member of `object` with this name, or null when it is absent or `object` is no object.
    const json::Value* in(const json::Value& object) const {
        if (!object.is_object()) return nullptr;
        if (shared_) {
            for (const auto& [key, value] : object.get_ref<const json::Value::object_t&>())
                if (&key.str() == shared_) return &value;
        }
        return json::member(object, name_);
    }

    // The member's text when it is a JSON string, else null.
    const std::string* string_in(const json::Value& object) const {
        const json::Value* m = in(object);
        return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
    }

private:
    std::string_view name_;
    const std::string* shared_;
};

// The members of a listing entry that the passes read.
inline const MemberName& path_member() {
    static const MemberName name("path");
    return name;
}
inline const MemberName& kind_member() {
    static const MemberName name("kind");
    return name;
}
inline const MemberName& digest_member() {
    static const MemberName name("weave_digest");
    return name;
}

}  // namespace vesk::commands
