/*
 * Creates, checks and frees the malloc-backed byte buffers that carry data over a foreign-function
 * interface, and encodes values into them. Writer grows a single allocation and gives it away in
 * finish, while OwnedBuffer holds a received buffer and frees it on destruction. Empty results
 * share one static byte, which must never reach free.
 */
#include "buffers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vesk_ffi {

namespace {

std::uint8_t EMPTY_PLACEHOLDER = 0;

[[noreturn]] void out_of_memory() {
    std::fputs("vesk_ffi: out of memory\n", stderr);
    std::abort();
}

}  // namespace

ByteBuffer empty_buffer() noexcept { return ByteBuffer{0, 0, &EMPTY_PLACEHOLDER}; }

ByteBuffer buffer_from(std::string_view bytes) {
    if (bytes.empty()) return empty_buffer();
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (!data) out_of_memory();
    std::memcpy(data, bytes.data(), bytes.size());
    return ByteBuffer{bytes.size(), bytes.size(), data};
}

// Null data is valid only when both capacity and length are 0; otherwise the length may not exceed
// the capacity.
void check_buffer(const ByteBuffer& buffer, std::string_view what) {
    if (!buffer.data) {
        if (buffer.capacity != 0)
            throw InternalFailure(fmt::format("{}: null data with capacity {}", what, buffer.capacity));
        if (buffer.len != 0) throw InternalFailure(fmt::format("{}: null data with len {}", what, buffer.len));
        return;
    }
    if (buffer.len > buffer.capacity)
        throw InternalFailure(fmt::format("{}: len {} above capacity {}", what, buffer.len, buffer.capacity));
}

// Capacity 0 marks a buffer with no allocation behind it.
void release_buffer(const ByteBuffer& buffer) noexcept {
    if (buffer.data && buffer.capacity != 0 && buffer.data != &EMPTY_PLACEHOLDER) std::free(buffer.data);
}

// A noexcept constructor cannot report a bad buffer, so it only records the finding and bytes()
// throws later.
OwnedBuffer::OwnedBuffer(ByteBuffer buffer, std::string_view name) noexcept : buffer_(buffer), name_(name) {
    consistent_ = buffer.data ? buffer.len <= buffer.capacity : buffer.capacity == 0 && buffer.len == 0;
}

OwnedBuffer::~OwnedBuffer() {
    // An inconsistent buffer is not freed, because its pointer cannot be relied on.
    if (consistent_) release_buffer(buffer_);
}

std::string_view OwnedBuffer::bytes() const {
    if (!consistent_) check_buffer(buffer_, fmt::format("argument '{}'", name_));
    if (!buffer_.data || buffer_.len == 0) return {};
    return {reinterpret_cast<const char*>(buffer_.data), static_cast<std::size_t>(buffer_.len)};
}

Writer::~Writer() { std::free(data_); }

void Writer::reserve(std::size_t more) {
    // Doubling keeps repeated small writes cheap: with 62 of 64 bytes used, 4 more give max(128,
    // 66) = 128. The first allocation is at least 64.
    if (capacity_ - len_ >= more) return;
    std::size_t want = std::max(capacity_ * 2, len_ + more);
    want = std::max<std::size_t>(want, 64);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, want));
    if (!grown) out_of_memory();
    data_ = grown;
    capacity_ = want;
}

void Writer::put_u8(std::uint8_t v) {
    reserve(1);
    data_[len_++] = v;
}

void Writer::put_u32(std::uint32_t v) {
    reserve(4);
    // Most significant byte first: 0x01020304 is written as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) data_[len_++] = static_cast<std::uint8_t>(v >> shift);
}

void Writer::put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }

void Writer::put_u64(std::uint64_t v) {
    reserve(8);
    for (int shift = 56; shift >= 0; shift -= 8) data_[len_++] = static_cast<std::uint8_t>(v >> shift);
}

void Writer::put_i64(std::int64_t v) { put_u64(static_cast<std::uint64_t>(v)); }

void Writer::put_count(std::size_t n) {
    // Lengths travel as signed 32-bit numbers, so a larger one throws before anything is written.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw InternalFailure(fmt::format("cannot encode a length or count of {} (above 2147483647)", n));
    put_i32(static_cast<std::int32_t>(n));
}

void Writer::put_string(std::string_view s) {
    put_count(s.size());
    put_raw(s);
}

void Writer::put_raw(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(data_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
}

ByteBuffer Writer::finish() noexcept {
    if (len_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return empty_buffer();
    }
    // Ownership moves to the caller. Clearing the fields keeps the destructor from freeing the
    // same memory again.
    ByteBuffer out{capacity_, len_, data_};
    data_ = nullptr;
    len_ = capacity_ = 0;
    return out;
}

}  // namespace vesk_ffi
