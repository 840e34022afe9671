// The exports of VeskMobile: constructor, clone, free and its eleven methods.
#include "call.h"

using namespace vesk_ffi;

namespace {

// A method without arguments whose result is encoded as a record, list or string.
template <class Result, class Encode>
ByteBuffer mobile_call(std::uint64_t handle, CallStatus* status, Outcome<Result> (VeskMobile::*operation)() const,
                       Encode encode_result) noexcept {
    // The lambda yields either the encoded result or the operation's own error, and call_export
    // turns that into the return value and the status. Everything that can fail sits inside the
    // lambda, because the function itself is noexcept.
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        // Made inside the lambda so that a handle that is refused is reported through the status
        // like any other failure. The reference lasts until the result has been encoded.
        HandleRef<VeskMobile> mobile(handle);
        auto outcome = ((*mobile).*operation)();
        // encode_result dereferences nothing itself: a failed outcome has to leave here, since
        // reading the value of an expected that holds an error is undefined.
        if (!outcome) return std::unexpected(std::move(outcome).error());
        return encode_result(*outcome);
    });
}

// Picks the encode overload from the static type of the value. Being a template it cannot be
// passed as an Encode argument by name, so callers wrap it in a lambda.
ByteBuffer encoded(const auto& value) { return encode(value); }

}  // namespace

VESK_EXPORT std::uint64_t vesk_ffi_fn_constructor_veskmobile_new(ByteBuffer config, CallStatus* status) noexcept {
    // Takes over the buffer before anything can fail. The name given here is the one a decoding
    // failure quotes, as in "Failed to convert arg 'config'".
    OwnedBuffer a_config(config, "config");
    return call_export<std::uint64_t>(status, [&]() -> Outcome<std::uint64_t> {
        auto mobile = VeskMobile::create(config_arg(a_config));
        if (!mobile) return std::unexpected(std::move(mobile).error());
        // A handle is made only once creation has succeeded, so a refused configuration returns 0
        // and leaves the caller nothing to free.
        return make_handle(std::move(*mobile));
    });
}

// Adds a reference to the same object. Each method call uses up one reference, so a caller that
// wants to keep the object passes a clone and holds on to its own.
VESK_EXPORT std::uint64_t vesk_ffi_fn_clone_veskmobile(std::uint64_t handle, CallStatus* status) noexcept {
    return call_export<std::uint64_t>(status,
                                      [&]() -> Outcome<std::uint64_t> { return clone_handle<VeskMobile>(handle); });
}

VESK_EXPORT void vesk_ffi_fn_free_veskmobile(std::uint64_t handle, CallStatus* status) noexcept {
    call_export<void>(status, [&]() -> Outcome<void> {
        // Gives back one reference, not necessarily the object: it lives on while clones are
        // outstanding.
        free_handle<VeskMobile>(handle);
        return {};
    });
}

VESK_EXPORT std::uint64_t vesk_ffi_fn_method_veskmobile_download_file(std::uint64_t handle, ByteBuffer path,
                                                                      ByteBuffer dest, CallStatus* status) noexcept {
    // Both buffers are owned before either is decoded, so a malformed path still leaves dest with
    // an owner.
    OwnedBuffer a_path(path, "path"), a_dest(dest, "dest");
    return call_export<std::uint64_t>(status, [&]() -> Outcome<std::uint64_t> {
        HandleRef<VeskMobile> mobile(handle);
        // Decoded in separate statements because C++ leaves the order of function arguments open;
        // with both malformed, path is the one reported.
        auto p = string_arg(a_path);
        auto d = string_arg(a_dest);
        // The number crosses as it is, so the facade's outcome is returned without an encoding
        // step.
        return mobile->download_file(p, d);
    });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_exclusion_rules(std::uint64_t handle, CallStatus* status) noexcept {
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        HandleRef<VeskMobile> mobile(handle);
        // read_rules gives no outcome to test, so this method has no code 1 path of its own.
        return encode(mobile->read_rules());
    });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_list_directory(std::uint64_t handle, ByteBuffer path,
                                                                    CallStatus* status) noexcept {
    OwnedBuffer a_path(path, "path");
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        HandleRef<VeskMobile> mobile(handle);
        auto p = string_arg(a_path);
        auto listed = mobile->list_directory(p);
        if (!listed) return std::unexpected(std::move(listed).error());
        return encode(*listed);
    });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_pairing_code(std::uint64_t handle, CallStatus* status) noexcept {
    // Uses string_result instead of encode: a string that is the whole result crosses as raw
    // bytes, without the four-byte length it has inside a record or list.
    return mobile_call(handle, status, &VeskMobile::pairing_code,
                       [](const std::string& code) { return string_result(code); });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_posture(std::uint64_t handle, CallStatus* status) noexcept {
    return mobile_call(handle, status, &VeskMobile::posture, [](const auto& v) { return encoded(v); });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_read_file_chunk(std::uint64_t handle, ByteBuffer path,
                                                                     std::uint64_t offset, std::uint64_t length,
                                                                     CallStatus* status) noexcept {
    OwnedBuffer a_path(path, "path");
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        HandleRef<VeskMobile> mobile(handle);
        auto p = string_arg(a_path);
        auto bytes = mobile->read_file_chunk_with_selection(p, offset, length);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        // A byte string keeps its length prefix even at top level, so an empty chunk crosses as
        // four zero bytes.
        return encode_bytes(*bytes);
    });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_replica_health(std::uint64_t handle, CallStatus* status) noexcept {
    return mobile_call(handle, status, &VeskMobile::replica_health, [](const auto& v) { return encoded(v); });
}

// The result is also 0 when the call fails, so a caller has to look at the status code before
// reading 0 as "not restored".
VESK_EXPORT std::int8_t vesk_ffi_fn_method_veskmobile_restore_trash(std::uint64_t handle, ByteBuffer id,
                                                                    CallStatus* status) noexcept {
    OwnedBuffer a_id(id, "id");
    return call_export<std::int8_t>(status, [&]() -> Outcome<std::int8_t> {
        HandleRef<VeskMobile> mobile(handle);
        auto i = string_arg(a_id);
        auto restored = mobile->restore_trash(i);
        if (!restored) return std::unexpected(std::move(restored).error());
        // The dereference matters: the outcome itself tests true whenever the call succeeded, even
        // if the value it holds is false.
        return bool_result(*restored);
    });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_status(std::uint64_t handle, CallStatus* status) noexcept {
    return mobile_call(handle, status, &VeskMobile::status, [](const auto& v) { return encoded(v); });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_trash_items(std::uint64_t handle, CallStatus* status) noexcept {
    return mobile_call(handle, status, &VeskMobile::trash_items, [](const auto& v) { return encoded(v); });
}

VESK_EXPORT ByteBuffer vesk_ffi_fn_method_veskmobile_upload_file(std::uint64_t handle, ByteBuffer local_path,
                                                                 ByteBuffer remote_path, CallStatus* status) noexcept {
    OwnedBuffer a_local(local_path, "local_path"), a_remote(remote_path, "remote_path");
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        HandleRef<VeskMobile> mobile(handle);
        // The local path is decoded first, so it is the argument named when both are malformed.
        auto l = string_arg(a_local);
        auto r = string_arg(a_remote);
        auto uploaded = mobile->upload_file_with_policy(l, r);
        if (!uploaded) return std::unexpected(std::move(uploaded).error());
        return encode(*uploaded);
    });
}
