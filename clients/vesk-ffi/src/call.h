// The call protocol behind every export.
//
// An export owns its argument buffers from the start (`OwnedBuffer`, released whatever happens),
// then hands `call_export` a body that adopts the handle reference (`HandleRef`), decodes the
// arguments in signature order, calls the facade and returns its outcome already in the export's
// C result type. `call_export` turns a `VeskFfiError` into status code 1 with the encoded error,
// and every internal failure (an exception of any kind) into code 2 with its text; nothing
// escapes. A failure to allocate memory stops the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "buffers.h"
#include "codec.h"
#include "folder_job.h"
#include "handles.h"
#include "mobile.h"

#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

namespace vesk_ffi {

template <>
inline constexpr std::string_view handle_type_name<FolderSyncJob> = "FolderSyncJob";
template <>
inline constexpr std::string_view handle_type_name<VeskMobile> = "VeskMobile";

// The text of an internal failure that carries none of its own.
inline constexpr std::string_view UNKNOWN_FAILURE = "vesk_ffi: internal failure of an unrecognised kind";

inline void set_status(CallStatus* status, std::int8_t code, ByteBuffer error) noexcept {
    if (!status) {
        release_buffer(error);
        return;
    }
    status->code = code;
    status->error_buf = error;
}

template <class Ret, class Body>
Ret call_export(CallStatus* status, Body&& body) noexcept {
    try {
        Outcome<Ret> outcome = body();
        if (outcome) {
            if constexpr (std::is_void_v<Ret>) return;
            else return std::move(*outcome);
        }
        set_status(status, 1, encode(outcome.error()));
    } catch (const std::bad_alloc&) {
        std::fputs("vesk_ffi: out of memory\n", stderr);
        std::abort();
    } catch (const std::exception& e) {
        std::string_view text = e.what();
        set_status(status, 2, buffer_from(text.empty() ? UNKNOWN_FAILURE : text));
    } catch (...) {
        set_status(status, 2, buffer_from(UNKNOWN_FAILURE));
    }
    if constexpr (!std::is_void_v<Ret>) return Ret{};
}

// A string argument: the buffer's bytes in place. Malformed UTF-8 is refused as
// "Failed to convert arg '{name}':\n" and the fault.
std::string_view string_arg(const OwnedBuffer& arg);
// A `VeskConfig` argument; an undecodable one is refused the same way with the decoder's text.
VeskConfig config_arg(const OwnedBuffer& arg);

// A string result as a buffer of its raw UTF-8 bytes.
inline ByteBuffer string_result(std::string_view s) { return buffer_from(s); }
inline std::int8_t bool_result(bool b) { return b ? 1 : 0; }

}  // namespace vesk_ffi
