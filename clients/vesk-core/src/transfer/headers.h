// Header helpers shared by the files of `transfer::Client` (not for other modules).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "text.h"
#include "transfer.h"

namespace vesk::transfer {

inline constexpr auto iequals = text::equal_ignore_ascii_case;

inline std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

}  // namespace vesk::transfer
