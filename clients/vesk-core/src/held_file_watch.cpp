#include "held_file_watch.h"

#include "platform/platform.h"

namespace vesk::held_file_watch {

Result<HeldFileWatch> HeldFileWatch::observe(const std::filesystem::path& path) {
    VESK_ASSIGN(auto meta, platform::lstat(path));
    HeldFileWatch out;
    out.path = path.string();
    out.size = meta.size;
    // A time before 1970 comes as negative seconds plus a non-negative fraction, so the same sum
    // gives -(whole seconds back × 10^9) - nanoseconds back.
    out.modified_ns = meta.mtime.nanos_saturating();
    out.changed_ns = meta.ctime.nanos_saturating();
    return out;
}

}  // namespace vesk::held_file_watch
