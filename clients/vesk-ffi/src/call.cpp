/*
 * Turns argument buffers into checked values; bad input throws InternalFailure naming the
 * argument, which call_export reports as status code 2 instead of an encoded VeskFfiError.
 */
#include "call.h"

#include <fmt/format.h>

namespace vesk_ffi {

namespace {

[[noreturn]] void refuse(const OwnedBuffer& arg, std::string_view text) {
    throw InternalFailure(fmt::format("Failed to convert arg '{}':\n{}", arg.name(), text));
}

}  // namespace

std::string_view string_arg(const OwnedBuffer& arg) {
    std::string_view bytes = arg.bytes();
    if (auto fault = utf8_fault(bytes)) refuse(arg, *fault);
    // Still points into the argument's buffer, so it must not outlive `arg`.
    return bytes;
}

VeskConfig config_arg(const OwnedBuffer& arg) {
    auto config = decode_config(arg.bytes());
    if (!config) refuse(arg, config.error());
    return std::move(*config);
}

}  // namespace vesk_ffi
