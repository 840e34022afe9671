// Small text helpers shared by the engine's modules.
#pragma once

#include <cstddef>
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

// "0"-"9", "a"-"f" or "A"-"F".
constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly 64 hexadecimal digits of either case: a SHA-256 digest as text.
constexpr bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!is_hex_digit(c)) return false;
    return true;
}

// The longest prefix of valid UTF-8 `s` of at most `max` bytes that ends on a character boundary.
constexpr std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace vesk::text
