#include "drift.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "text.h"

namespace vesk::drift {

// ---- SHA-256 ----

namespace {

std::string to_hex(const unsigned char* md, unsigned int len) {
    std::string out(static_cast<std::size_t>(len) * 2, '\0');
    text::lower_hex_digits(md, len, out.data());
    return out;
}

// OpenSSL fails these calls only when it cannot allocate or the built-in SHA-256 is missing;
// the engine cannot go on without either, so both end the process like an allocation failure.
[[noreturn]] void crypto_failure() {
    std::fputs("vesk: SHA-256 is unavailable (out of memory?)\n", stderr);
    std::abort();
}

// The implementation fetched once for the process: naming it by EVP_sha256() would look it up
// again on every digest.
const EVP_MD* sha256() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!fetched) crypto_failure();
        return fetched;
    }();
    return md;
}

void init_sha256(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, sha256(), nullptr) != 1) crypto_failure();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) crypto_failure();
    init_sha256(ctx_);
}

Hasher::~Hasher() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
}

Hasher::Hasher(Hasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Hasher& Hasher::operator=(Hasher&& other) noexcept {
    if (this != &other) {
        if (ctx_) EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Hasher::update(const void* data, std::size_t n) {
    if (n == 0) return;
    if (EVP_DigestUpdate(ctx_, data, n) != 1) crypto_failure();
}

std::string Hasher::finish_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) crypto_failure();
    init_sha256(ctx_);
    return to_hex(md, len);
}

std::string digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, sha256(), nullptr) != 1) crypto_failure();
    return to_hex(md, len);
}

Result<std::string> digest_stream(io::Reader& reader) {
    constexpr std::size_t BLOCK = 65536;
    std::unique_ptr<char[]> buf(new char[BLOCK]);
    Hasher hasher;
    for (;;) {
        VESK_ASSIGN(std::size_t n, reader.read(std::span<char>(buf.get(), BLOCK)));
        if (n == 0) break;
        hasher.update(buf.get(), n);
    }
    return hasher.finish_hex();
}

// ---- Chunk record ----

json::Ordered DriftRef::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["digest"] = digest;
    o["bytes"] = bytes;
    if (nonce) o["nonce"] = *nonce;
    if (plain_bytes) o["plain_bytes"] = *plain_bytes;
    if (e2ee) o["e2ee"] = *e2ee;
    if (compressed) o["compressed"] = *compressed;
    return o;
}

std::string DriftRef::to_text() const { return json::dump(to_ordered()); }

json::Value DriftRef::to_value() const {
    json::Value o = json::Value::object();
    o["digest"] = digest;
    o["bytes"] = bytes;
    if (nonce) o["nonce"] = *nonce;
    if (plain_bytes) o["plain_bytes"] = *plain_bytes;
    if (e2ee) o["e2ee"] = *e2ee;
    if (compressed) o["compressed"] = *compressed;
    return o;
}

namespace {

template <class J>
Result<DriftRef> read_drift(const J& v) {
    VESK_ASSIGN(auto f, json::Fields<J>::read(
                            v, {"digest", "bytes", "nonce", "plain_bytes", "e2ee", "compressed"}, "drift"));
    DriftRef d;
    VESK_ASSIGN(const J* digest, f.required(0));
    VESK_ASSIGN(d.digest, json::to_string(*digest, "drift.digest"));
    VESK_ASSIGN(const J* bytes, f.required(1));
    VESK_ASSIGN(d.bytes, json::to_u64(*bytes, "drift.bytes"));
    if (const J* p = f.get(2)) {
        VESK_ASSIGN(d.nonce, json::to_string(*p, "drift.nonce"));
    }
    if (const J* p = f.get(3)) {
        VESK_ASSIGN(d.plain_bytes, json::to_u64(*p, "drift.plain_bytes"));
    }
    if (const J* p = f.get(4)) {
        VESK_ASSIGN(d.e2ee, json::to_u32(*p, "drift.e2ee"));
    }
    if (const J* p = f.get(5)) {
        VESK_ASSIGN(d.compressed, json::to_bool(*p, "drift.compressed"));
    }
    return d;
}

}  // namespace

Result<DriftRef> DriftRef::from_json(const json::Value& v) { return read_drift(v); }
Result<DriftRef> DriftRef::from_json(const json::Ordered& v) { return read_drift(v); }

Result<DriftRef> DriftRef::parse(std::string_view text) {
    VESK_ASSIGN(auto v, json::parse(text));
    return read_drift(v);
}

// ---- Cut rule ----

std::size_t find_cut(const unsigned char* p, std::size_t size, Masks m) {
    if (size <= MIN_CHUNK) return size;
    const std::size_t limit = size < MAX_CHUNK ? size : MAX_CHUNK;
    const std::uint64_t* gear = GEAR.data();
    const std::uint64_t strict = m.strict;
    // Positions below MAX_CHUNK - 2 are tested with the strict mask, the last two with the loose.
    const std::size_t strict_end = limit < MAX_CHUNK - 2 ? limit : MAX_CHUNK - 2;

    // Each step shifts h left by one, so h at a position depends only on the 64 bytes ending
    // there. Hashing from zero over the 64 bytes before a position gives the value there that
    // hashing from the front of the chunk would; the scan uses this twice: it skips the untested
    // front of the chunk, and it runs two chains at once over adjacent blocks (a, b) so that the
    // one-step-per-byte dependency of h does not bound the speed. A hit in b counts only once a
    // has been scanned to its end without one.
    constexpr std::size_t FIRST_TESTED = MIN_CHUNK - 1;
    constexpr std::size_t BLOCK = 16384;
    std::uint64_t h = 0;
    for (std::size_t k = FIRST_TESTED - 64; k < FIRST_TESTED; ++k) h = (h << 1) + gear[p[k]];
    std::size_t i = FIRST_TESTED;

    while (i + 2 * BLOCK <= strict_end) {
        const unsigned char* a = p + i;
        const unsigned char* b = a + BLOCK;
        std::uint64_t hb = 0;
        for (const unsigned char* q = b - 64; q < b; ++q) hb = (hb << 1) + gear[*q];
        std::size_t k = 0;
        for (; k < BLOCK; k += 4) {
#define VESK_GEAR_STEP(q)                                                      \
    h = (h << 1) + gear[a[k + (q)]];                                           \
    hb = (hb << 1) + gear[b[k + (q)]];                                         \
    if (__builtin_expect((h & strict) == 0, 0)) return i + k + (q) + 1;        \
    if (__builtin_expect((hb & strict) == 0, 0)) {                             \
        k += (q);                                                              \
        goto hit_in_b;                                                         \
    }
            VESK_GEAR_STEP(0)
            VESK_GEAR_STEP(1)
            VESK_GEAR_STEP(2)
            VESK_GEAR_STEP(3)
#undef VESK_GEAR_STEP
        }
        h = hb;
        i += 2 * BLOCK;
        continue;
    hit_in_b:
        // b cuts after its position k; a's remaining positions come first.
        for (std::size_t q = k + 1; q < BLOCK; ++q) {
            h = (h << 1) + gear[a[q]];
            if ((h & strict) == 0) return i + q + 1;
        }
        return i + BLOCK + k + 1;
    }
    for (; i < strict_end; ++i) {
        h = (h << 1) + gear[p[i]];
        if ((h & strict) == 0) return i + 1;
    }
    for (; i < limit; ++i) {
        h = (h << 1) + gear[p[i]];
        if ((h & m.loose) == 0) return i + 1;
    }
    return limit;
}

// ---- Chunker ----

// The window holds the stream's three 1 MiB buffers laid out as one: bytes read but not yet cut
// ("pending") are [begin, end). Reads land directly at `end`; pending is moved to the front only
// when the next fill would run past the window, so at most one move per 2 MiB consumed.
struct SplitStream::State {
    static constexpr std::size_t WINDOW = 3 * MAX_CHUNK;

    std::unique_ptr<io::Reader> owned;
    io::Reader* reader = nullptr;
    std::unique_ptr<unsigned char[]> window{new unsigned char[WINDOW]};
    std::size_t begin = 0;
    std::size_t end = 0;
    Hasher hasher;
    std::optional<Error> read_error;
    bool exhausted = false;
    bool ended = false;     // next() has returned nothing; it always will from now on
    bool finished = false;  // finish() was called

    void fill() {
        while (!exhausted && end - begin < MAX_CHUNK) {
            if (begin + MAX_CHUNK > WINDOW) {
                std::memmove(window.get(), window.get() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            const std::size_t want = MAX_CHUNK - (end - begin);
            auto n = reader->read(std::span<char>(reinterpret_cast<char*>(window.get() + end), want));
            if (!n) {
                if (n.error().kind() == ErrorKind::Interrupted) continue;
                read_error = std::move(n).error();
                exhausted = true;
                break;
            }
            if (*n == 0) {
                exhausted = true;
                break;
            }
            end += *n > want ? want : *n;
        }
    }
};

SplitStream::SplitStream(io::Reader& reader) : st_(std::make_unique<State>()), masks_(drift::masks(AVERAGE_CHUNK)) {
    st_->reader = &reader;
}

SplitStream::SplitStream(std::unique_ptr<io::Reader> reader)
    : st_(std::make_unique<State>()), masks_(drift::masks(AVERAGE_CHUNK)) {
    st_->owned = std::move(reader);
    st_->reader = st_->owned.get();
}

SplitStream::~SplitStream() {
    // A stream that ended on a read failure must have handed it to its caller through finish();
    // otherwise the caller would take a truncated body for a whole one.
    assert(!st_ || st_->finished || !st_->ended || !st_->read_error);
}

SplitStream::SplitStream(SplitStream&&) noexcept = default;
SplitStream& SplitStream::operator=(SplitStream&&) noexcept = default;

std::optional<Chunk> SplitStream::next() {
    if (!st_) return std::nullopt;  // moved from
    State& s = *st_;
    if (s.ended || s.read_error) {
        s.ended = true;
        return std::nullopt;
    }
    s.fill();
    const std::size_t n = s.end - s.begin;
    if (n == 0) {
        s.ended = true;
        return std::nullopt;
    }
    const unsigned char* p = s.window.get() + s.begin;
    const std::size_t len = find_cut(p, n, masks_);
    Chunk chunk;
    chunk.first.bytes = len;
    // Copy and hash in blocks small enough that each block is hashed while still in cache.
    chunk.second.resize_and_overwrite(len, [&](char* out, std::size_t) {
        constexpr std::size_t STEP = 65536;
        for (std::size_t off = 0; off < len; off += STEP) {
            const std::size_t block = len - off < STEP ? len - off : STEP;
            std::memcpy(out + off, p + off, block);
            s.hasher.update(out + off, block);
        }
        return len;
    });
    chunk.first.digest = s.hasher.finish_hex();
    s.begin += len;
    if (s.begin == s.end) s.begin = s.end = 0;
    return chunk;
}

Status SplitStream::finish() {
    if (!st_) return fail(ErrorKind::InvalidInput, "chunk stream was moved away");
    State& s = *st_;
    if (s.finished) return fail(ErrorKind::InvalidInput, "chunk stream already finished");
    s.finished = true;
    if (s.read_error) {
        Error e = std::move(*s.read_error);
        s.read_error.reset();
        s.ended = true;
        return fail(std::move(e));
    }
    if (!s.ended) {
        s.ended = true;
        return fail(ErrorKind::InvalidInput, "chunk stream finished before its end");
    }
    return {};
}

SplitStream split_stream(io::FdReader file) {
    return SplitStream(std::make_unique<io::FdReader>(std::move(file)));
}

}  // namespace vesk::drift
