#include "current.h"

namespace vesk::current {

std::string_view kind_text(EntryKind kind) {
    return kind == EntryKind::Dir ? "Dir" : "File";
}

json::Value TreeEntry::to_value() const {
    // A new listing holds one of these per entry: room for its five members, added in key order.
    json::Value o = json::Value::object();
    o.get_ref<json::Value::object_t&>().reserve(5);
    o["kind"] = std::string(kind_text(kind));
    o["mtime_ns"] = mtime_ns;
    o["path"] = path;
    o["size"] = size;
    o["weave_digest"] = weave_digest ? json::Value(*weave_digest) : json::Value(nullptr);
    return o;
}

}  // namespace vesk::current
