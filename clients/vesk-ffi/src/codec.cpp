#include "codec.h"

#include <cstdint>

#include <fmt/format.h>

namespace vesk_ffi {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Reads one value after another from a buffer; the first failure sticks.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::expected<std::string_view, std::string> take(std::size_t n) {
        if (remaining() < n)
            return std::unexpected(fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), n));
        auto out = bytes_.substr(pos_, n);
        pos_ += n;
        return out;
    }

    std::expected<std::string, std::string> string() {
        auto head = take(4);
        if (!head) return std::unexpected(head.error());
        std::uint32_t raw = 0;
        for (unsigned char c : *head) raw = (raw << 8) | c;
        if (raw & 0x80000000u) return std::unexpected(std::string("out of range integral type conversion attempted"));
        auto body = take(raw);
        if (!body) return std::unexpected(body.error());
        if (auto fault = utf8_fault(*body)) return std::unexpected(*fault);
        return std::string(*body);
    }

    std::expected<std::optional<std::string>, std::string> optional_string() {
        auto tag = take(1);
        if (!tag) return std::unexpected(tag.error());
        switch (static_cast<unsigned char>((*tag)[0])) {
            case 0: return std::optional<std::string>();
            case 1: {
                auto s = string();
                if (!s) return std::unexpected(s.error());
                return std::optional<std::string>(std::move(*s));
            }
            default: return std::unexpected(std::string("unexpected tag byte for Option"));
        }
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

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
            if (!continuation(b[i + k])) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

std::expected<VeskConfig, std::string> decode_config(std::string_view bytes) {
    Reader r(bytes);
    VeskConfig c;
    for (std::string* field : {&c.server, &c.user, &c.app_password, &c.channel, &c.local_root}) {
        auto s = r.string();
        if (!s) return std::unexpected(s.error());
        *field = std::move(*s);
    }
    for (std::optional<std::string>* field : {&c.crypto_key, &c.crypto_salt}) {
        auto s = r.optional_string();
        if (!s) return std::unexpected(s.error());
        *field = std::move(*s);
    }
    if (r.remaining() != 0)
        return std::unexpected(fmt::format("junk data left in buffer after lifting (count: {})", r.remaining()));
    return c;
}

void write(Writer& w, const std::string& s) { w.put_string(s); }

void write(Writer& w, const DirEntry& v) {
    w.put_string(v.path);
    w.put_string(v.kind);
    w.put_u64(v.size);
    w.put_string(v.weave_digest);
    w.put_i64(v.mtime_ns);
}

void write(Writer& w, const SyncStatus& v) {
    w.put_string(v.channel);
    w.put_string(v.current_id);
    w.put_u32(v.entry_count);
    w.put_u32(v.file_count);
    write(w, v.exclusion_rules);
}

void write(Writer& w, const PostureSnapshot& v) {
    w.put_u32(v.score);
    w.put_u64(v.files);
    w.put_u64(v.drifts);
    for (std::uint32_t n : {v.channels, v.replica_count, v.verified_replicas, v.byos_nodes, v.encrypted_channels})
        w.put_u32(n);
    w.put_string(v.risk_level);
    write(w, v.risk_flags);
    w.put_string(v.region);
    w.put_bool(v.estimated);
}

void write(Writer& w, const ReplicaHealth& v) {
    w.put_string(v.channel);
    w.put_u32(v.unique_drifts);
    w.put_bool(v.local_copy);
    w.put_bool(v.cloud_copy);
    w.put_bool(v.estimated);
    write(w, v.risk_flags);
}

void write(Writer& w, const TrashEntry& v) {
    w.put_string(v.id);
    w.put_string(v.name);
    w.put_u64(v.size);
    w.put_i64(v.deleted_at);
    w.put_u32(v.version_count);
}

void write(Writer& w, const UploadOutcome& v) {
    w.put_string(v.weave_digest);
    w.put_string(v.current_id);
    w.put_u32(v.uploaded_drifts);
}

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
