// Volume receipts: a short text standing for one full reading of a local file.
//
// A receipt joins a file's device, inode and status-change time with the whole-content digest that
// a reading found. While a file's fresh receipt equals one stored earlier, the file is taken to
// still have that digest and is not read again. Receipts exist only for files on the synced
// folder's own volume, and only where that volume identifies file versions faithfully
// (`platform::receipt_volume`). A file changed less than a second ago gets none: a same-size
// rewrite within the file system's timestamp granularity could keep its change time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace vesk::verified_files {

// The folder's volume when receipts are possible there.
struct Volume {
    // Device number of the folder's file system (the system's unsigned value).
    std::uint64_t device = 0;

    // Absent when disabled, when the file system cannot be asked or does not qualify, or when the
    // folder's own status (links followed) cannot be read. Never an error.
    static std::optional<Volume> for_root(const std::filesystem::path& root, bool disabled);

    // "1/{device}/{inode}/{change seconds}/{change nanoseconds}/{whole}", numbers in lowercase
    // hexadecimal without leading zeros. Absent without a volume, for a file on another device,
    // when either change-time field is not above 0, or when the change lies less than one second
    // before now (or after it).
    static std::optional<std::string> receipt(const std::optional<Volume>& volume,
                                              const commands::LocalFileVersion& version, std::string_view whole);
    // The same with the current time given.
    static std::optional<std::string> receipt_at(const std::optional<Volume>& volume,
                                                 const commands::LocalFileVersion& version, std::string_view whole,
                                                 std::chrono::system_clock::time_point now);
    // Whether `receipt_at` gives exactly `stored`; no text is made.
    static bool receipt_is(const std::optional<Volume>& volume, const commands::LocalFileVersion& version,
                           std::string_view whole, std::chrono::system_clock::time_point now,
                           std::string_view stored);

    bool operator==(const Volume&) const = default;
};

}  // namespace vesk::verified_files
