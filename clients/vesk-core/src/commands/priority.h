// The file-operations worker's side of a round (its thread, listing and commits come with the
// upload pass). What the rest of the round needs of it already: the recheck marker.
#pragma once

#include <string_view>

#include "error.h"

namespace vesk::priority {

// The marker by which a step tells the recorded round that local files changed under it and the
// reconcile must run again from a fresh look at both sides. It carries nothing; the round tells
// it apart from every other failure by this type, never by the text.
struct Recheck : ErrorPayload {
    static constexpr std::string_view TEXT = "同步期间本地文件已变化，需要按云端回执重新核对";
    std::string_view display() const { return TEXT; }
};

// The error carrying `Recheck`: kind "other", text `Recheck::TEXT`.
Error recheck();

// Whether `error` itself is the recheck marker.
bool is_recheck(const Error& error);

}  // namespace vesk::priority
