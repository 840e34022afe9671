/*
 * Builds and checks a short text that ties a file's digest to the device, inode and change time it
 * was read at. A volume is first looked up for the folder; without one, every request for a
 * receipt or a match is refused. Making and matching share one settling test and one prefix
 * writer, so both judge a version by the same rules.
 */
#include "commands/verified_files.h"

#include <charconv>

#include "platform/platform.h"
#include "platform/volume.h"

namespace vesk::verified_files {

// A failed volume query, a volume that does not qualify and a failed stat all give the same empty
// result, so errors here only turn receipts off.
std::optional<Volume> Volume::for_root(const std::filesystem::path& root, bool disabled) {
    if (disabled) return std::nullopt;
    auto qualifies = platform::receipt_volume(root);
    if (!qualifies || !*qualifies) return std::nullopt;
    auto meta = platform::stat(root);
    if (!meta) return std::nullopt;
    return Volume{meta->dev};
}

namespace {

// Whether `version` may get a receipt at `now`.
bool receipt_possible(const std::optional<Volume>& volume, const commands::LocalFileVersion& version,
                      std::chrono::system_clock::time_point now) {
    if (!volume || version.device != volume->device) return false;
    // Being positive also makes the casts to unsigned in `ReceiptHead` lossless.
    if (version.changed_s <= 0 || version.changed_ns <= 0) return false;
    // A change less than a second old may still be followed by a rewrite that keeps the same
    // change time on a file system with coarse timestamps: no receipt until it has settled.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t now_s = since / 1'000'000'000, now_ns = since % 1'000'000'000;
    // Division truncates toward zero, so a clock before 1970 needs a borrow: -0.5 s becomes second
    // -1 plus 500000000 ns.
    if (now_ns < 0) --now_s, now_ns += 1'000'000'000;
    if (version.changed_s >= now_s) return false;
    // A change at 100.7 s is refused at 101.5 s and accepted from 101.7 s on.
    if (version.changed_s + 1 == now_s && version.changed_ns > now_ns) return false;
    return true;
}

// The receipt's text before the whole: "1/{device}/{inode}/{change seconds}/{change nanoseconds}/".
struct ReceiptHead {
    // Exact fit, with no terminator: the leading "1", the last slash, and four times a slash plus
    // up to 16 hexadecimal digits.
    char text[2 + 4 * 17];
    std::size_t size = 0;

    explicit ReceiptHead(const commands::LocalFileVersion& version) {
        char* at = text;
        *at++ = '1';
        for (std::uint64_t n : {version.device, version.inode, static_cast<std::uint64_t>(version.changed_s),
                                static_cast<std::uint64_t>(version.changed_ns)}) {
            *at++ = '/';
            at = std::to_chars(at, text + sizeof text, n, 16).ptr;
        }
        *at++ = '/';
        size = static_cast<std::size_t>(at - text);
    }
    std::string_view view() const { return std::string_view(text, size); }
};

}  // namespace

std::optional<std::string> Volume::receipt_at(const std::optional<Volume>& volume,
                                              const commands::LocalFileVersion& version, std::string_view whole,
                                              std::chrono::system_clock::time_point now) {
    if (!receipt_possible(volume, version, now)) return std::nullopt;
    ReceiptHead head(version);
    std::string out;
    out.reserve(head.size + whole.size());
    out += head.view();
    out += whole;
    return out;
}

bool Volume::receipt_is(const std::optional<Volume>& volume, const commands::LocalFileVersion& version,
                        std::string_view whole, std::chrono::system_clock::time_point now, std::string_view stored) {
    if (!receipt_possible(volume, version, now)) return false;
    ReceiptHead head(version);
    // The length test rules out extra text between head and digest, or an overlap of the two, and
    // nothing is allocated.
    return stored.size() == head.size + whole.size() && stored.starts_with(head.view()) && stored.ends_with(whole);
}

std::optional<std::string> Volume::receipt(const std::optional<Volume>& volume,
                                           const commands::LocalFileVersion& version, std::string_view whole) {
    return receipt_at(volume, version, whole, std::chrono::system_clock::now());
}

}  // namespace vesk::verified_files
