// Small text helpers shared by the engine's modules.
#pragma once

#include <string_view>

namespace vesk::text {

// Whether `a` and `b` are equal when ASCII letters are compared without case (digests, header names).
constexpr bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace vesk::text
