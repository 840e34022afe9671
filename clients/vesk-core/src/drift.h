// Content-defined chunking and SHA-256 digests.
//
// A file body is stored as a list of chunks ("drifts"), each named by the SHA-256 of its bytes.
// Cut points depend only on the content, never on how a reader splits its data: the gear table,
// the masks and the length limits below are part of the data format and must not change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "io.h"
#include "json.h"

// Opaque OpenSSL digest context (from <openssl/types.h>).
struct evp_md_ctx_st;

namespace vesk::drift {

// ---- SHA-256 ----

// Incremental SHA-256 over OpenSSL's EVP interface. `finish_hex` ends the hash; after it the
// hasher starts over, as if newly made.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, std::size_t n);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 64 lowercase hexadecimal characters, most significant byte first.
    std::string finish_hex();

private:
    evp_md_ctx_st* ctx_;
};

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string digest(std::string_view bytes);

// SHA-256 of everything `reader` yields, in the same form. Holds one 64 KiB buffer. Any read
// failure, "interrupted" included, ends the digest with that error.
Result<std::string> digest_stream(io::Reader& reader);

// ---- Chunk record ----

// One chunk as named in a manifest and on the wire. The engine makes chunks with the optional
// fields absent; it reads them from the server and tests whether they are present.
struct DriftRef {
    std::string digest;                      // SHA-256 of the stored bytes
    std::uint64_t bytes = 0;                 // stored length
    std::optional<std::string> nonce;        // chunks of encrypted spaces only
    std::optional<std::uint64_t> plain_bytes;  // plain length when it differs from the stored one
    std::optional<std::uint32_t> e2ee;       // end-to-end encrypted chunks only; never interpreted
    std::optional<bool> compressed;          // compressed chunks only

    // Text form: members in declared order, absent optional fields left out.
    json::Ordered to_ordered() const;
    // to_ordered() written compactly.
    std::string to_text() const;
    // Value form: the same members; keys come out in byte order when written.
    json::Value to_value() const;

    // Reads an object (unknown keys ignored, null = absent) or a six-element array in declared
    // order. Fails on a missing required member, a wrong type, or an "e2ee" above 32 bits.
    static Result<DriftRef> from_json(const json::Value& v);
    static Result<DriftRef> from_json(const json::Ordered& v);
    // Parses `text` (a key given twice fails) and reads it.
    static Result<DriftRef> parse(std::string_view text);

    bool operator==(const DriftRef&) const = default;
};

// ---- Cut rule ----

inline constexpr std::size_t MIN_CHUNK = 0x10000;       // 65,536
inline constexpr std::size_t MAX_CHUNK = 0x100000;      // 1,048,576
inline constexpr std::uint64_t AVERAGE_CHUNK = 0x40000;  // 262,144

namespace detail {
constexpr std::array<std::uint64_t, 256> make_gear() {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t j = 0; j < 256; ++j) {
        std::uint64_t z = (j + 2) * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        t[j] = z ^ (z >> 31);
    }
    return t;
}
}  // namespace detail

// The gear table: output j + 2 of SplitMix64 started from state 0.
inline constexpr std::array<std::uint64_t, 256> GEAR = detail::make_gear();
static_assert(GEAR[0] == 0x6E789E6AA1B965F4ULL);
static_assert(GEAR[1] == 0x06C45D188009454FULL);
static_assert(GEAR[255] == 0xCBDC6D34B7C7534DULL);

struct Masks {
    std::uint64_t strict;
    std::uint64_t loose;
    bool operator==(const Masks&) const = default;
};

// Masks for an average chunk size `a`: b = floor(log2(max(a, 2))) capped at 40;
// strict = 2^b - 1, loose = 2^max(b - 4, 1) - 1.
constexpr Masks masks(std::uint64_t a) {
    if (a < 2) a = 2;
    std::uint64_t b = 63 - static_cast<std::uint64_t>(__builtin_clzll(a));
    if (b > 40) b = 40;
    std::uint64_t lb = b >= 5 ? b - 4 : 1;
    return Masks{(std::uint64_t{1} << b) - 1, (std::uint64_t{1} << lb) - 1};
}

// Length of the next chunk at the front of `window` (`size` bytes), for a window refilled to
// MAX_CHUNK bytes or to the end of the input. Exposed for the benchmark and the tests.
std::size_t find_cut(const unsigned char* window, std::size_t size, Masks m);

// ---- Chunker ----

// One chunk: its record (digest and length, optional fields absent) and its bytes, owned and
// exactly `ref.bytes` long.
using Chunk = std::pair<DriftRef, std::string>;

// Splits the bytes of one reader into chunks. Iterate with next() until it returns nothing,
// then call finish(): it reports the read failure that ended the stream early, if any. Chunks
// already returned by a stream whose finish() fails must be discarded with the file; a body is
// complete only when finish() succeeds. finish() is [[nodiscard]]; a stream dropped without it
// after a read failure trips an assertion in debug builds.
//
// Reads that fail with "interrupted" are repeated. Any other read failure ends the stream: the
// step that met it still returns a chunk cut from the bytes already read, the next returns nothing.
//
// The stream allocates its buffers once, when made (3 MiB), and never grows them.
class SplitStream {
public:
    // Borrows `reader`, which must outlive the stream.
    explicit SplitStream(io::Reader& reader);
    // Owns `reader` and drops it (closing a file) with the stream.
    explicit SplitStream(std::unique_ptr<io::Reader> reader);
    ~SplitStream();
    SplitStream(SplitStream&&) noexcept;
    SplitStream& operator=(SplitStream&&) noexcept;
    SplitStream(const SplitStream&) = delete;
    SplitStream& operator=(const SplitStream&) = delete;

    // The next chunk, or nothing at the end of the input or after a read failure.
    std::optional<Chunk> next();

    // Takes the outcome out of the stream once next() has returned nothing: success when the
    // input was read to its end, else the read failure. Call it exactly once.
    [[nodiscard]] Status finish();

    Masks masks() const { return masks_; }

private:
    struct State;
    std::unique_ptr<State> st_;
    Masks masks_;
};

// A stream over an open file, which it owns and closes.
SplitStream split_stream(io::FdReader file);

}  // namespace vesk::drift
