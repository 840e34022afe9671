// The buffer functions, the contract version and the interface checksums.
#include "call.h"
#include "vesk_ffi_checksums.h"

using namespace vesk_ffi;

VESK_EXPORT ByteBuffer ffi_vesk_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status) noexcept {
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        if (bytes.data) {
            // Checked before the cast to size_t, where a len of -1 would turn into an enormous
            // size.
            if (bytes.len < 0) throw InternalFailure(fmt::format("buffer_from_bytes: negative len {}", bytes.len));
            // The foreign bytes are copied, so the caller keeps its own memory; a len of 0 gives
            // an empty buffer.
            return buffer_from({reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.len)});
        }
        if (bytes.len != 0) throw InternalFailure(fmt::format("buffer_from_bytes: null data with len {}", bytes.len));
        return empty_buffer();
    });
}

VESK_EXPORT void ffi_vesk_ffi_buffer_free(ByteBuffer buffer, CallStatus* status) noexcept {
    call_export<void>(status, [&]() -> Outcome<void> {
        // Throws before anything is released, so contradictory fields end in status code 2 and
        // never reach release_buffer.
        check_buffer(buffer, "buffer_free");
        release_buffer(buffer);
        return {};
    });
}

VESK_EXPORT std::uint32_t ffi_vesk_ffi_contract_version(void) noexcept { return VESK_FFI_CONTRACT_VERSION; }

#define VESK_CHECKSUM_EXPORT(name, value) \
    VESK_EXPORT std::uint16_t vesk_ffi_checksum_##name(void) noexcept { return value; }
// Expands to one exported function per list entry, returning that entry's constant.
VESK_FFI_CHECKSUM_LIST(VESK_CHECKSUM_EXPORT)
#undef VESK_CHECKSUM_EXPORT
