// Reading the service's channel objects.
#pragma once

#include <optional>
#include <string>

#include "folder_job.h"
#include "json.h"

namespace vesk_ffi {

// The channel's id: a non-empty string, or a non-negative integer as its decimal digits; else none.
std::optional<std::string> channel_id(const vesk::json::Value& channel);

// The id of a channel that is the plain personal space: "cloud_path" exactly ".", "encrypted"
// present and false, "kdfSalt" absent or null.
Outcome<std::string> confirm_personal_folder(const vesk::json::Value& channel);

}  // namespace vesk_ffi
