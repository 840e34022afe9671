// The value encoding of the boundary, engine side: decoding the one record the engine receives
// (`VeskConfig`) and encoding the records, lists and errors it returns.
//
// Big-endian integers; a string or byte string is its length (signed 32-bit) and its bytes; an
// optional is a tag byte (0 absent, 1 present) and the value; a list is its count and its items;
// a record is its fields in order; an error is its index (1..7) and its detail. A buffer holds
// exactly one value and the decoder consumes all of it.
#pragma once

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

// Decodes a whole `VeskConfig` buffer; the failure is the decoder's text.
std::expected<VeskConfig, std::string> decode_config(std::string_view bytes);

void write(Writer& w, const std::string& s);
void write(Writer& w, const DirEntry& v);
void write(Writer& w, const SyncStatus& v);
void write(Writer& w, const PostureSnapshot& v);
void write(Writer& w, const ReplicaHealth& v);
void write(Writer& w, const TrashEntry& v);
void write(Writer& w, const UploadOutcome& v);
void write(Writer& w, const VeskFfiError& v);

template <class T>
void write(Writer& w, const std::vector<T>& items) {
    w.put_count(items.size());
    for (const auto& item : items) write(w, item);
}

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
