// The records that cross the boundary, on the engine side, and the boundary's one error.
//
// The records are generated from the interface description (vesk_ffi.idl) into
// vesk_ffi_records.h, fields in wire order; their encoding is in codec.h.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_ffi_records.h"

namespace vesk_ffi {

// The error of a failed facade operation; crosses as status code 1. The engine never produces
// `Unsupported`.
struct VeskFfiError {
    using Kind = VeskFfiErrorKind;
    Kind kind = Kind::Protocol;
    std::string detail;

    static VeskFfiError invalid_config(std::string detail) { return {Kind::InvalidConfig, std::move(detail)}; }
    static VeskFfiError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
    bool operator==(const VeskFfiError&) const = default;
};

}  // namespace vesk_ffi
