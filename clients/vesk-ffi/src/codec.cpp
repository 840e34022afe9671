/*
 * Decodes length-prefixed values from a byte view and writes the matching forms back out.
 * Reader::take is where bytes are consumed and bounds are checked, so the read functions build on
 * it and pass its error text up unchanged. String bodies also go through utf8_fault before they
 * are copied out. decode_config runs a whole record through one Reader and accepts it only if
 * nothing is left over, while the write side appends to a Writer whose buffer is handed to the
 * caller.
 */
#include "codec.h"

#include <cstdint>

#include <fmt/format.h>

namespace vesk_ffi {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_fault(std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char first = b[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
        auto invalid = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
        // C0 and C1 could only start overlong two-byte forms, and F5 upwards would exceed
        // U+10FFFF, so both get width 0, as does a stray continuation byte.
        int width = first >= 0xC2 && first <= 0xDF   ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
        if (width == 0) return invalid(1);
        if (i + 1 >= n) return incomplete();
        const unsigned char second = b[i + 1];
        bool second_ok;
        switch (width) {
            case 2: second_ok = continuation(second); break;
            case 3:
                // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
                // would be a surrogate. F0 and F4 below are narrowed likewise, against overlong
                // forms and values above U+10FFFF.
                second_ok = first == 0xE0   ? second >= 0xA0 && second <= 0xBF
                            : first == 0xED ? second >= 0x80 && second <= 0x9F
                                            : continuation(second);
                break;
            default:
                second_ok = first == 0xF0   ? second >= 0x90 && second <= 0xBF
                            : first == 0xF4 ? second >= 0x80 && second <= 0x8F
                                            : continuation(second);
        }
        if (!second_ok) return invalid(1);
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            // Here k counts the bytes that were still good: E2 82 41 at index 0 reports an invalid
            // sequence of 2 bytes.
            if (!continuation(b[i + k])) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

std::expected<std::string_view, std::string> Reader::take(std::size_t n) {
    // Comparing with what remains, rather than adding n to pos_, cannot overflow for a huge n. A
    // failed take leaves the position unchanged.
    if (remaining() < n)
        return std::unexpected(fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), n));
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
}

Decoded read(Reader& r, std::string& s) {
    auto head = r.take(4);
    if (!head) return std::unexpected(head.error());
    std::uint32_t raw = 0;
    for (unsigned char c : *head) raw = (raw << 8) | c;
    // The length is signed on the wire, so a set top bit means a negative length and is refused
    // before it is used as a size. Bytes 00 00 01 02 give 258.
    if (raw & 0x80000000u) return std::unexpected(std::string("out of range integral type conversion attempted"));
    auto body = r.take(raw);
    if (!body) return std::unexpected(body.error());
    // The index in this text counts from the start of the string body, not of the buffer.
    if (auto fault = utf8_fault(*body)) return std::unexpected(*fault);
    s.assign(*body);
    return {};
}

Decoded read(Reader& r, std::optional<std::string>& s) {
    auto tag = r.take(1);
    if (!tag) return std::unexpected(tag.error());
    switch (static_cast<unsigned char>((*tag)[0])) {
        case 0: s.reset(); return {};
        case 1: return read(r, s.emplace());
        default: return std::unexpected(std::string("unexpected tag byte for Option"));
    }
}

std::expected<VeskConfig, std::string> decode_config(std::string_view bytes) {
    Reader r(bytes);
    VeskConfig c;
    if (auto read_all = read(r, c); !read_all) return std::unexpected(read_all.error());
    if (r.remaining() != 0)
        return std::unexpected(fmt::format("junk data left in buffer after lifting (count: {})", r.remaining()));
    return c;
}

void write(Writer& w, const std::string& s) { w.put_string(s); }

void write(Writer& w, const VeskFfiError& v) {
    w.put_i32(static_cast<std::int32_t>(v.kind));
    w.put_string(v.detail);
}

ByteBuffer encode_bytes(std::string_view bytes) {
    Writer w;
    w.put_string(bytes);
    return w.finish();
}

}  // namespace vesk_ffi
