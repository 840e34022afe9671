// Engine-owned byte buffers and the value encoding inside them.
//
// Every buffer that crosses the boundary is allocated here (std::malloc) and released here. A
// failure to allocate stops the process. Faults of the boundary itself (an inconsistent buffer, a
// value too long to encode) are `InternalFailure`s, which the call wrapper turns into status
// code 2 with their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vesk_ffi.h"

namespace vesk_ffi {

struct InternalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// capacity 0, len 0 and a placeholder data pointer that is never dereferenced.
ByteBuffer empty_buffer() noexcept;
// A new buffer holding a copy of `bytes` (an empty buffer for none).
ByteBuffer buffer_from(std::string_view bytes);
// Fails with InternalFailure naming `what` when the fields contradict each other: null data with
// a non-zero capacity or len, or len above capacity.
void check_buffer(const ByteBuffer& buffer, std::string_view what);
// Releases a consistent buffer (nothing for an empty one).
void release_buffer(const ByteBuffer& buffer) noexcept;

// An argument buffer taken over by a call: released when the call ends, whatever its outcome.
// An inconsistent buffer is never released (its fields cannot be trusted); reading it fails.
class OwnedBuffer {
public:
    OwnedBuffer(ByteBuffer buffer, std::string_view name) noexcept;
    ~OwnedBuffer();
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    // The bytes in place; InternalFailure for an inconsistent buffer.
    std::string_view bytes() const;
    std::string_view name() const { return name_; }

private:
    ByteBuffer buffer_;
    std::string_view name_;
    bool consistent_;
};

// Builds one encoded value directly in the buffer that is handed over.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put_u8(std::uint8_t v);
    void put_u32(std::uint32_t v);
    void put_i32(std::int32_t v);
    void put_u64(std::uint64_t v);
    void put_i64(std::int64_t v);
    void put_bool(bool v) { put_u8(v ? 1 : 0); }
    // A length or count: InternalFailure above 2147483647.
    void put_count(std::size_t n);
    // Length, then the bytes (strings and byte strings).
    void put_string(std::string_view s);
    void put_raw(std::string_view bytes);

    // The written bytes as a buffer the caller owns; the writer is empty afterwards.
    ByteBuffer finish() noexcept;

private:
    void reserve(std::size_t more);
    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vesk_ffi
