#include "commands/verified_files.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/volume.h"

namespace vesk::verified_files {

std::optional<Volume> Volume::for_root(const std::filesystem::path& root, bool disabled) {
    if (disabled) return std::nullopt;
    auto qualifies = platform::receipt_volume(root);
    if (!qualifies || !*qualifies) return std::nullopt;
    auto meta = platform::stat(root);
    if (!meta) return std::nullopt;
    return Volume{meta->dev};
}

std::optional<std::string> Volume::receipt_at(const std::optional<Volume>& volume,
                                              const commands::LocalFileVersion& version, std::string_view whole,
                                              std::chrono::system_clock::time_point now) {
    if (!volume || version.device != volume->device) return std::nullopt;
    if (version.changed_s <= 0 || version.changed_ns <= 0) return std::nullopt;
    // A change less than a second old may still be followed by a rewrite that keeps the same
    // change time on a file system with coarse timestamps: no receipt until it has settled.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t now_s = since / 1'000'000'000, now_ns = since % 1'000'000'000;
    if (now_ns < 0) --now_s, now_ns += 1'000'000'000;
    if (version.changed_s >= now_s) return std::nullopt;
    if (version.changed_s + 1 == now_s && version.changed_ns > now_ns) return std::nullopt;
    return fmt::format("1/{:x}/{:x}/{:x}/{:x}/{}", version.device, version.inode,
                       static_cast<std::uint64_t>(version.changed_s), static_cast<std::uint64_t>(version.changed_ns),
                       whole);
}

std::optional<std::string> Volume::receipt(const std::optional<Volume>& volume,
                                           const commands::LocalFileVersion& version, std::string_view whole) {
    return receipt_at(volume, version, whole, std::chrono::system_clock::now());
}

}  // namespace vesk::verified_files
