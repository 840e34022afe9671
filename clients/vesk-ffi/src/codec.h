// The value encoding of the boundary, engine side: decoding the records the engine receives
// (`VeskConfig`) and encoding the records, lists and errors it returns. Each record's `read` or
// `write` is generated from the interface description (vesk_ffi_codec.h) over the value
// functions here.
//
// Big-endian integers; a string or byte string is its length (signed 32-bit) and its bytes; an
// optional is a tag byte (0 absent, 1 present) and the value; a list is its count and its items;
// a record is its fields in order; an error is its index (1..7) and its detail. A buffer holds
// exactly one value and the decoder consumes all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffers.h"
#include "records.h"

namespace vesk_ffi {

// The first UTF-8 fault of `bytes`, as "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}"; none for well-formed text.
std::optional<std::string> utf8_fault(std::string_view bytes);

// A cursor over the bytes of one buffer, read one value after another.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    // The next `n` bytes, or the decoder's text when fewer remain.
    std::expected<std::string_view, std::string> take(std::size_t n);

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// The outcome of reading one value: nothing, or the decoder's text.
using Decoded = std::expected<void, std::string>;

// The values the engine receives inside records; each record's `read` (generated) reads its
// fields with these in order.
Decoded read(Reader& r, std::string& s);
Decoded read(Reader& r, std::optional<std::string>& s);

// The values the engine returns inside records; each record's `write` (generated) writes its
// fields with these in order.
void write(Writer& w, const std::string& s);
inline void write(Writer& w, std::uint32_t v) { w.put_u32(v); }
inline void write(Writer& w, std::uint64_t v) { w.put_u64(v); }
inline void write(Writer& w, std::int64_t v) { w.put_i64(v); }
inline void write(Writer& w, bool v) { w.put_bool(v); }
void write(Writer& w, const VeskFfiError& v);

template <class T>
void write(Writer& w, const std::vector<T>& items);

}  // namespace vesk_ffi

// Each record's `write` and `read`, generated from vesk_ffi.idl.
#include "vesk_ffi_codec.h"

namespace vesk_ffi {

template <class T>
void write(Writer& w, const std::vector<T>& items) {
    w.put_count(items.size());
    for (const auto& item : items) write(w, item);
}

// Decodes a whole `VeskConfig` buffer; the failure is the decoder's text.
std::expected<VeskConfig, std::string> decode_config(std::string_view bytes);

// A record, list or error as the only value of a fresh buffer.
template <class T>
ByteBuffer encode(const T& value) {
    Writer w;
    write(w, value);
    return w.finish();
}

// A byte string result: its length, then the bytes.
ByteBuffer encode_bytes(std::string_view bytes);

}  // namespace vesk_ffi
