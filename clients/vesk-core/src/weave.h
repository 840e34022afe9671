// Weave manifests: one version of one file as its path, size, whole-body digest and chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drift.h"
#include "error.h"
#include "json.h"

namespace vesk::weave {

// Failure texts of the two checks. Both come back as InvalidData errors whose message is
// exactly the text, for the caller to wrap or to treat the weave as unusable.
inline constexpr std::string_view SIZE_MISMATCH = "weave_size_mismatch";
inline constexpr std::string_view INVALID_DRIFT_DIGEST = "invalid_drift_digest";
inline constexpr std::string_view NEEDS_DECRYPTION_KEY = "此文件属于加密空间，需要相应的密钥";

struct Weave {
    std::string path;                    // "/"-separated, relative to the synced folder
    std::uint64_t size = 0;              // logical size in bytes
    std::string whole;                   // SHA-256 of the whole plain body
    std::vector<drift::DriftRef> drifts;  // chunks in body order

    // Text form: "path", "size", "whole", "drifts" in that order, chunks in their text form.
    json::Ordered to_ordered() const;
    // to_ordered() written compactly.
    std::string to_text() const;
    // Value form: keys come out in byte order ("drifts", "path", "size", "whole"), chunks in
    // their value form.
    json::Value to_value() const;
    // to_value() written compactly (as `json::dump` writes it), without building the value.
    std::string value_text() const;

    // Reads an object (unknown keys ignored) or a four-element array in declared order; all four
    // members are required. Reading does not validate.
    static Result<Weave> from_json(const json::Value& v);
    static Result<Weave> from_json(const json::Ordered& v);
    // Parses `text` (a key given twice fails) and reads it.
    static Result<Weave> parse(std::string_view text);

    // Checks that the chunks add up to `size` (plain lengths where given) and that every chunk
    // digest is 64 hexadecimal characters (either case). Fails with SIZE_MISMATCH or
    // INVALID_DRIFT_DIGEST, the size check first.
    Status validate() const;

    // Without a key, any chunk carrying an encryption or compression field (whatever its value)
    // fails with NEEDS_DECRYPTION_KEY.
    Status require_decryption_key(bool has_key) const;

    bool operator==(const Weave&) const = default;
};

// Every chunk digest in `weaves`, each once, in order of first occurrence. Digests are compared
// as exact texts.
std::vector<std::string> collect_digests(std::span<const Weave> weaves);

}  // namespace vesk::weave
