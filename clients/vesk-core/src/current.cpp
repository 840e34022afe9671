#include "current.h"

namespace vesk::current {

std::string_view kind_text(EntryKind kind) {
    return kind == EntryKind::Dir ? "Dir" : "File";
}

json::Value TreeEntry::to_value() const {
    json::Value o = json::Value::object();
    o["path"] = path;
    o["kind"] = std::string(kind_text(kind));
    o["weave_digest"] = weave_digest ? json::Value(*weave_digest) : json::Value(nullptr);
    o["mtime_ns"] = mtime_ns;
    o["size"] = size;
    return o;
}

}  // namespace vesk::current
