// Whole-file writes that a reader sees either completely or not at all.
#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/AppError.h"

namespace orvane {

// Writes `bytes` to a new temporary file beside `target`, flushes it and renames it over the
// target (readable by the owner only), then flushes the directory. On failure the target is as it
// was and no temporary file is left.
Done writeAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orvane
