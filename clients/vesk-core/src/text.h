// Small text helpers shared by the engine's modules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// Makes `s` exactly `size` bytes long without filling what it adds, for a read to overwrite.
// (The size that `resize_and_overwrite` hands its operation can be the grown capacity instead of
// the size asked for, as in GCC 12's library, so the operation gives back `size` itself.)
inline void resize_unfilled(std::string& s, std::size_t size) {
    s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

// ---- lowercase hexadecimal (the engine's spelling of digests) ----

// The value of every lowercase hexadecimal digit; 16 for any other byte.
inline constexpr std::array<unsigned char, 256> LOWER_HEX_VALUES = [] {
    std::array<unsigned char, 256> values{};
    values.fill(16);
    for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) values['a' + c] = static_cast<unsigned char>(10 + c);
    return values;
}();
inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";

// The hex.size() / 2 bytes that `hex` (of even length) spells, written to `out`; false when a
// character is not a lowercase hexadecimal digit (what `out` then holds means nothing).
inline bool lower_hex_bytes(std::string_view hex, unsigned char* out) {
    const auto* h = reinterpret_cast<const unsigned char*>(hex.data());
    unsigned seen = 0;  // every digit's value ORed: above 0xf once one is no digit
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const unsigned high = LOWER_HEX_VALUES[h[i]], low = LOWER_HEX_VALUES[h[i + 1]];
        seen |= high | low;
        *out++ = static_cast<unsigned char>(high << 4 | (low & 0xf));
    }
    return seen <= 0xf;
}

// The 2 * n lowercase hexadecimal digits of `bytes`, written to `out`; the end of what was written.
inline char* lower_hex_digits(const unsigned char* bytes, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = LOWER_HEX_DIGITS[bytes[i] >> 4];
        *out++ = LOWER_HEX_DIGITS[bytes[i] & 0xf];
    }
    return out;
}

// The longest prefix of valid UTF-8 `s` of at most `max` bytes that ends on a character boundary.
constexpr std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Whether `s` is well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
constexpr bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = at(i);
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(i + 1) || !cont(i + 2)) return false;
            unsigned char c1 = at(i + 1);
            if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
            if (c == 0xED && c1 > 0x9F) return false;  // surrogate
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
            unsigned char c1 = at(i + 1);
            if (c == 0xF0 && c1 < 0x90) return false;  // overlong
            if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// `s` with "A"-"Z" lowered and every other byte kept. Eight bytes are lowered at a time where
// all eight are ASCII: each is then below 0x80, so adding to it never carries into the next one.
inline std::string ascii_lower(std::string_view s) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    std::string out(s);
    auto lower = [](char& c) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    };
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, out.data() + i, 8);
        if (w & HIGH_BITS) {
            for (std::size_t k = i; k < i + 8; ++k) lower(out[k]);
            continue;
        }
        std::uint64_t at_least_a = (w + ONES * (0x80 - 'A')) & HIGH_BITS;
        std::uint64_t above_z = (w + ONES * (0x80 - 'Z' - 1)) & HIGH_BITS;
        w |= (at_least_a & ~above_z) >> 2;
        std::memcpy(out.data() + i, &w, 8);
    }
    for (; i < out.size(); ++i) lower(out[i]);
    return out;
}

// `path` lies strictly below the folder `dir` ("a/b" below "a"; not "a" itself nor "ab").
constexpr bool starts_below(std::string_view path, std::string_view dir) {
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace vesk::text
