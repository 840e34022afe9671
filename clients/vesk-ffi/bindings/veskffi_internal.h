// The bindings' call machinery and converters. Not for app code: the proxies and the function in
// veskffi.h are built on these, and the bindings' tests check them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "veskffi.h"
#include "veskffi_table.h"

namespace veskffi {

// ---- the once-per-process compatibility check ----

enum class InitializationResult { success, contractVersionMismatch, apiChecksumMismatch };

// Computed on first use, exactly once even when several threads arrive together.
InitializationResult initializationResult();
// Stops the process unless the library passed the check.
void ensureVeskFfiInitialized();

// Prints "veskffi: fatal error: {message}" on standard error and aborts.
[[noreturn]] void fatalError(const std::string& message);

// ---- buffers ----

// A new engine buffer holding a copy of the bytes (a failure stops the process).
ByteBuffer bufferFromBytes(const std::uint8_t* data, std::size_t len);
// Gives an engine buffer back (a failure stops the process).
void bufferFree(ByteBuffer buffer);

// A cursor over a result buffer's bytes, viewed in place.
class Reader {
public:
    explicit Reader(const ByteBuffer& buffer)
        : data_(buffer.data), len_(buffer.data ? static_cast<std::size_t>(buffer.len) : 0) {}

    // The next n bytes; bufferOverflow when fewer remain.
    const std::uint8_t* take(std::size_t n);
    std::size_t offset() const { return offset_; }
    std::size_t size() const { return len_; }

private:
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t offset_ = 0;
};

// A value being encoded; copied into one engine buffer when complete.
using Writer = std::vector<std::uint8_t>;

// ---- converters ----

template <class T>
struct FfiConverterPrimitive {
    static T lower(T v) { return v; }
    static T lift(T v) { return v; }
};

struct FfiConverterUInt32 : FfiConverterPrimitive<std::uint32_t> {
    static void write(std::uint32_t v, Writer& w);
    static std::uint32_t read(Reader& r);
};
struct FfiConverterUInt64 : FfiConverterPrimitive<std::uint64_t> {
    static void write(std::uint64_t v, Writer& w);
    static std::uint64_t read(Reader& r);
};
struct FfiConverterInt64 : FfiConverterPrimitive<std::int64_t> {
    static void write(std::int64_t v, Writer& w);
    static std::int64_t read(Reader& r);
};
struct FfiConverterBool {
    static std::int8_t lower(bool v) { return v ? 1 : 0; }
    static bool lift(std::int8_t v) { return v != 0; }
    static void write(bool v, Writer& w);
    static bool read(Reader& r);
};

// A top-level string is its raw UTF-8 bytes; inside a value it is length-prefixed.
struct FfiConverterString {
    static ByteBuffer lower(const std::string& s);
    // The bytes as UTF-8 (malformed sequences become U+FFFD); the buffer is given back.
    static std::string lift(ByteBuffer buffer);
    static void write(const std::string& s, Writer& w);
    static std::string read(Reader& r);
};

struct FfiConverterOptionString {
    static void write(const std::optional<std::string>& v, Writer& w);
    static std::optional<std::string> read(Reader& r);
};

// Lift and lower of every value carried in an encoded buffer. Lifting reads the value, requires
// the buffer to be consumed exactly (else incompleteData) and gives the buffer back, whatever the
// outcome.
template <class Converter>
struct FfiConverterByteBuffer {
    template <class T>
    static ByteBuffer lower(const T& value) {
        Writer w;
        Converter::write(value, w);
        return bufferFromBytes(w.data(), w.size());
    }
    static auto lift(ByteBuffer buffer) {
        struct Release {
            ByteBuffer b;
            ~Release() { bufferFree(b); }
        } release{buffer};
        Reader r(buffer);
        auto value = Converter::read(r);
        if (r.offset() != r.size()) throw BindingInternalError(BindingInternalError::Case::incompleteData);
        return value;
    }
};

template <class Item, class ItemConverter>
struct FfiConverterSequence : FfiConverterByteBuffer<FfiConverterSequence<Item, ItemConverter>> {
    static void write(const std::vector<Item>& items, Writer& w);
    static std::vector<Item> read(Reader& r);
};

using FfiConverterSequenceString = FfiConverterSequence<std::string, FfiConverterString>;

struct FfiConverterTypeVeskFfiError : FfiConverterByteBuffer<FfiConverterTypeVeskFfiError> {
    static void write(const VeskFfiError& v, Writer& w);
    static VeskFfiError read(Reader& r);
};

// A byte-string result: length, then the bytes.
struct FfiConverterData : FfiConverterByteBuffer<FfiConverterData> {
    static std::vector<std::uint8_t> read(Reader& r);
};

struct FfiConverterTypeFolderSyncJob {
    static std::uint64_t lower(const FolderSyncJob& job) { return job.cloneHandle(); }
    static FolderSyncJob lift(std::uint64_t handle) { return FolderSyncJob::unsafeFromHandle(handle); }
    static void write(const FolderSyncJob& job, Writer& w) { FfiConverterUInt64::write(lower(job), w); }
    static FolderSyncJob read(Reader& r) { return lift(FfiConverterUInt64::read(r)); }
};

struct FfiConverterTypeVeskMobile {
    static std::uint64_t lower(const VeskMobile& mobile) { return mobile.cloneHandle(); }
    static VeskMobile lift(std::uint64_t handle) { return VeskMobile::unsafeFromHandle(handle); }
    static void write(const VeskMobile& mobile, Writer& w) { FfiConverterUInt64::write(lower(mobile), w); }
    static VeskMobile read(Reader& r) { return lift(FfiConverterUInt64::read(r)); }
};

template <class Item, class ItemConverter>
void FfiConverterSequence<Item, ItemConverter>::write(const std::vector<Item>& items, Writer& w) {
    if (items.size() > 2147483647u) fatalError("a list of more than 2147483647 items cannot be sent");
    FfiConverterUInt32::write(static_cast<std::uint32_t>(items.size()), w);
    for (const auto& item : items) ItemConverter::write(item, w);
}

template <class Item, class ItemConverter>
std::vector<Item> FfiConverterSequence<Item, ItemConverter>::read(Reader& r) {
    std::uint32_t raw = FfiConverterUInt32::read(r);
    // A negative count cannot describe a list; it reads as more items than the buffer holds.
    if (raw & 0x80000000u) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
    std::vector<Item> out;
    for (std::uint32_t i = 0; i < raw; ++i) out.push_back(ItemConverter::read(r));
    return out;
}

}  // namespace veskffi

// The records' converters and the lists of records, generated from vesk_ffi.idl.
#include "veskffi_converters.h"

namespace veskffi {

// The hash of a record: every field in order; a list contributes its count, then its items.
struct RecordHasher {
    std::size_t seed = 0;
    template <class T>
    RecordHasher& add(const T& v) {
        seed ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
        return *this;
    }
    template <class T>
    RecordHasher& add(const std::vector<T>& items) {
        add(items.size());
        for (const auto& item : items) add(item);
        return *this;
    }
};

// ---- the call protocol ----

// Decodes the error of a code-1 status and throws it.
using ErrorHandler = void (*)(ByteBuffer errorBuf);
[[noreturn]] void throwVeskFfiError(ByteBuffer errorBuf);

// Returns for code 0; throws the decoded error (code 1 with a handler), unexpectedCallError
// (code 1 without), enginePanic (code 2), or unexpectedCallStatusCode (above 3); stops the process
// for code 3.
void checkCallStatus(CallStatus& status, ErrorHandler errorHandler);

// Runs the check, makes the call with a fresh status, checks the status and returns the result.
template <class Call>
auto makeCall(Call&& call, ErrorHandler errorHandler) {
    ensureVeskFfiInitialized();
    CallStatus status{};
    if constexpr (std::is_void_v<decltype(call(&status))>) {
        call(&status);
        checkCallStatus(status, errorHandler);
    } else {
        auto result = call(&status);
        checkCallStatus(status, errorHandler);
        return result;
    }
}

// A call that must not fail: any failure stops the process with a message naming it.
template <class Body>
auto nonThrowing(const char* what, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        fatalError(std::string(what) + " failed: " + e.what());
    }
}

}  // namespace veskffi
