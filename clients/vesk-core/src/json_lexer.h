// The lexing shared by the JSON scanners (json.cpp's quick scanner and the listing store's): white
// space, tokens, literals, strings (escapes with their surrogate pairs, UTF-8 and control
// characters checked byte by byte as the parser's lexer checks them) and numbers (the usual integer
// read in place, any other token read by the parser), over a text given in pieces.
// Internal to the engine's JSON readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json.h"

namespace vesk::json::detail {

// The UTF-8 sequence a byte from 0x80 up starts: its continuation bytes and the range of the first
// of them (the others lie in 0x80-0xBF). None for a byte that starts no valid sequence (a
// continuation byte, an overlong form's lead, one past U+10FFFF).
struct Utf8Lead {
    unsigned need;
    unsigned lo = 0x80, hi = 0xBF;
};
inline std::optional<Utf8Lead> utf8_lead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return Utf8Lead{1};
    if (c >= 0xE0 && c <= 0xEF) return Utf8Lead{2, c == 0xE0 ? 0xA0u : 0x80u, c == 0xED ? 0x9Fu : 0xBFu};
    if (c >= 0xF0 && c <= 0xF4) return Utf8Lead{3, c == 0xF0 ? 0x90u : 0x80u, c == 0xF4 ? 0x8Fu : 0xBFu};
    return std::nullopt;
}

// The value of one number token (a valid JSON number and nothing else) as the event parser reads
// it, or none where it does not fit a double.
std::optional<Value> number_of(std::string_view token);

// The errors the parser stops with: a text nested deeper than `MAX_DEPTH`, a key given twice in one
// object, and a failure to get the next piece of a text (with that failure as its cause).
Error depth_error();
Error duplicate_error(std::string_view key);
Error read_failure(const Error& failure);

// The next piece of `pieces` that is not empty, or none at the text's end (`ended` set) or on a
// failure to read one (`failure` set); once either is set, nothing more is read.
inline std::optional<std::string_view> next_piece(PieceReader& pieces, bool& ended, std::optional<Error>& failure) {
    while (!ended && !failure) {
        auto piece = pieces.next();
        if (!piece)
            failure = std::move(piece).error();
        else if (piece->empty())
            ended = true;
        else
            return *piece;
    }
    return std::nullopt;
}

// The lexer over the piece at [p_, end_); `Source::refill()` makes the next piece current (false at
// the text's end or on a failure to read one).
template <class Source>
class Lexer {
protected:
    static constexpr int END = -1;

    bool refill() { return static_cast<Source*>(this)->refill(); }

    // The next byte, taken; END at the text's end.
    int byte() {
        if (p_ == end_ && !refill()) return END;
        return static_cast<unsigned char>(*p_++);
    }
    // The next byte, not taken; END at the text's end.
    int peek() {
        if (p_ == end_ && !refill()) return END;
        return static_cast<unsigned char>(*p_);
    }
    // The first byte of the next token (white space skipped), not taken; END at the text's end.
    int token() {
        for (;;) {
            if (p_ == end_ && !refill()) return END;
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
            ++p_;
        }
    }
    // Takes the next token when it is the single byte `c`.
    bool take(char c) {
        if (token() != static_cast<unsigned char>(c)) return false;
        ++p_;
        return true;
    }
    // A string (its opening quote next) as a value.
    bool string_value(Value& out) {
        std::string_view text;
        if (!string(text)) return false;
        out = Value(std::string(text));
        return true;
    }
    // Takes the bytes of `word`, failing at the first other one.
    bool word(std::string_view w) {
        for (const char c : w)
            if (byte() != static_cast<unsigned char>(c)) return false;
        return true;
    }

    bool number(Value& out) {
        // The usual integer, whole in this piece and surely within 64 bits.
        const char* q = p_;
        const bool negative = *q == '-';
        if (negative) ++q;
        const char* first = q;
        std::uint64_t n = 0;
        while (q < end_ && *q >= '0' && *q <= '9') n = n * 10 + static_cast<unsigned>(*q++ - '0');
        const auto digits = static_cast<std::size_t>(q - first);
        if (q < end_ && digits > 0 && digits <= (negative ? 18u : 19u) && (digits == 1 || *first != '0') &&
            *q != '.' && *q != 'e' && *q != 'E') {
            p_ = q;
            if (negative)
                out = Value(-static_cast<std::int64_t>(n));
            else
                out = Value(n);
            return true;
        }
        // Any other number: its token as the lexer takes it, read by the parser alone.
        number_.clear();
        auto digit = [](int c) { return c >= '0' && c <= '9'; };
        auto push = [&] { number_.push_back(*p_++); };
        auto run = [&] {
            if (!digit(peek())) return false;
            while (digit(peek())) push();
            return true;
        };
        if (peek() == '-') push();
        if (peek() == '0')
            push();
        else if (!run())
            return false;
        if (peek() == '.') {
            push();
            if (!run()) return false;
        }
        if (const int c = peek(); c == 'e' || c == 'E') {
            push();
            if (const int s = peek(); s == '+' || s == '-') push();
            if (!run()) return false;
        }
        auto v = number_of(number_);
        if (!v) return false;
        out = std::move(*v);
        return true;
    }

    // Whether the eight bytes at `at` are all ASCII from 0x20 up other than quote and backslash.
    static bool plain_ascii(const char* at) {
        constexpr std::uint64_t ONES = 0x0101010101010101ull;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        // High bits set where a byte of `v` is below `n` (exact for whether any is, n up to 0x80).
        auto below = [](std::uint64_t v, std::uint64_t n) { return (v - ONES * n) & ~v; };
        const std::uint64_t stops = below(w, 0x20) | below(w ^ (ONES * '"'), 1) | below(w ^ (ONES * '\\'), 1) | w;
        return (stops & HIGHS) == 0;
    }

    // Skips the plain run at `q` (ASCII from 0x20 up other than quote and backslash), sixteen bytes
    // at a time where the processor compares that many at once: gives the first byte that is not
    // plain; where fewer than sixteen bytes are left (or without SSE2), the start of the first
    // eight bytes that hold one, or where fewer than eight are left.
    static const char* skip_plain(const char* q, const char* end) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (end - q >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            // A signed compare: the bytes below 0x20 and those from 0x80 up.
            const __m128i stops =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
            if (mask != 0) return q + __builtin_ctz(mask);
            q += 16;
        }
#endif
        while (end - q >= 8 && plain_ascii(q)) q += 8;
        return q;
    }

    // Four hex digits, or -1 at the first byte that is none.
    int hex4() {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = byte();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // The escape after a backslash, its text appended to `join_`: a lone surrogate, or a high one
    // not followed by a low one, is refused as the lexer refuses it.
    bool escape() {
        switch (byte()) {
            case '"': join_.push_back('"'); return true;
            case '\\': join_.push_back('\\'); return true;
            case '/': join_.push_back('/'); return true;
            case 'b': join_.push_back('\b'); return true;
            case 'f': join_.push_back('\f'); return true;
            case 'n': join_.push_back('\n'); return true;
            case 'r': join_.push_back('\r'); return true;
            case 't': join_.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        int point = hex4();
        if (point < 0) return false;
        if (point >= 0xD800 && point <= 0xDBFF) {
            if (byte() != '\\' || byte() != 'u') return false;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
        } else if (point >= 0xDC00 && point <= 0xDFFF) {
            return false;
        }
        const auto unit = [](int bits) { return static_cast<char>(bits); };
        if (point < 0x80) {
            join_.push_back(unit(point));
        } else if (point < 0x800) {
            join_.push_back(unit(0xC0 | (point >> 6)));
            join_.push_back(unit(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            join_.push_back(unit(0xE0 | (point >> 12)));
            join_.push_back(unit(0x80 | ((point >> 6) & 0x3F)));
            join_.push_back(unit(0x80 | (point & 0x3F)));
        } else {
            join_.push_back(unit(0xF0 | (point >> 18)));
            join_.push_back(unit(0x80 | ((point >> 12) & 0x3F)));
            join_.push_back(unit(0x80 | ((point >> 6) & 0x3F)));
            join_.push_back(unit(0x80 | (point & 0x3F)));
        }
        return true;
    }

    // A string (its opening quote next); `text` is its text, borrowed until the next read. Where
    // it runs over the end of a piece or holds an escape, its text is gathered in `join_`.
    bool string(std::string_view& text) {
        ++p_;
        const char* start = p_;
        bool joined = false;
        auto join = [&](const char* upto) {
            if (!joined) join_.clear();
            joined = true;
            join_.append(p_, upto);
        };
        // Continuation bytes still due in the UTF-8 sequence under way, and the range of the next.
        unsigned need = 0, lo = 0x80, hi = 0xBF;
        for (;;) {
            const char* q = p_;
            while (q < end_) {
                if (need == 0) {
                    q = skip_plain(q, end_);
                    if (q == end_) break;
                }
                const auto c = static_cast<unsigned char>(*q);
                if (need != 0) {
                    if (c < lo || c > hi) return false;
                    --need;
                    lo = 0x80;
                    hi = 0xBF;
                } else if (c == '"' || c == '\\' || c < 0x20) {
                    break;
                } else if (c >= 0x80) {
                    const auto lead = utf8_lead(c);
                    if (!lead) return false;
                    need = lead->need;
                    lo = lead->lo;
                    hi = lead->hi;
                }
                ++q;
            }
            if (q == end_) {
                // The string goes on in the next piece.
                join(q);
                p_ = q;
                if (!refill()) return false;
                continue;
            }
            if (*q == '"') {
                if (joined) {
                    join(q);
                    text = join_;
                } else {
                    text = std::string_view(start, static_cast<std::size_t>(q - start));
                }
                p_ = q + 1;
                return true;
            }
            if (*q != '\\') return false;
            join(q);
            p_ = q + 1;
            if (!escape()) return false;
        }
    }

    const char* p_ = nullptr;
    const char* end_ = nullptr;
    // A string that runs over the end of a piece or holds an escape, joined and decoded.
    std::string join_;
    // The token of a number other than a plain integer.
    std::string number_;
};

}  // namespace vesk::json::detail
