// Handles: the address of a facade object inside its reference-counted allocation.
//
// Each handle value the app holds stands for one reference. A constructor makes an object with
// one reference; a clone adds one; a free gives one up; a method call takes over the reference it
// is given (`HandleRef`) and gives it up when it ends. The last reference destroys the object.
// The count is one atomic 64-bit counter; a clone that finds it above the largest signed 64-bit
// value stops the process.
//
// With VESK_FFI_CHECK_HANDLES defined (debug builds), every handle is checked against a registry
// of live handles of its type first, so a stale, foreign or made-up value is a reported internal
// failure instead of undefined behaviour. Without it a handle is trusted as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#ifdef VESK_FFI_CHECK_HANDLES
#include <mutex>
#include <unordered_map>
#endif

#include <fmt/format.h>

#include "buffers.h"

namespace vesk_ffi {

template <class T>
struct Counted {
    explicit Counted(T v) : value(std::move(v)) {}
    std::atomic<std::uint64_t> refs{1};
    T value;
};

// The name of a handle's object type in messages; specialised next to each object type.
template <class T>
inline constexpr std::string_view handle_type_name = "object";

#ifdef VESK_FFI_CHECK_HANDLES
namespace detail {
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::string_view> live;  // handle -> type name
};
inline Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: handles may outlive static destruction
    return *r;
}
}  // namespace detail
#endif

template <class T>
std::uint64_t make_handle(T value) {
    auto* c = new Counted<T>(std::move(value));
    auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c));
#ifdef VESK_FFI_CHECK_HANDLES
    auto& r = detail::registry();
    std::lock_guard lock(r.mutex);
    r.live[handle] = handle_type_name<T>;
#endif
    return handle;
}

// The allocation behind a handle; in checked builds an unknown handle is an InternalFailure.
template <class T>
Counted<T>* counted(std::uint64_t handle) {
#ifdef VESK_FFI_CHECK_HANDLES
    auto& r = detail::registry();
    std::lock_guard lock(r.mutex);
    auto it = r.live.find(handle);
    if (it == r.live.end() || it->second != handle_type_name<T>)
        throw InternalFailure(fmt::format("{:#x} is not a live {} handle", handle, handle_type_name<T>));
#else
    if (handle == 0) throw InternalFailure(fmt::format("null {} handle", handle_type_name<T>));
#endif
    return reinterpret_cast<Counted<T>*>(static_cast<std::uintptr_t>(handle));
}

template <class T>
void release_reference(Counted<T>* c) noexcept {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef VESK_FFI_CHECK_HANDLES
    {
        auto& r = detail::registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c)));
    }
#endif
    delete c;
}

template <class T>
std::uint64_t clone_handle(std::uint64_t handle) {
    Counted<T>* c = counted<T>(handle);
    std::uint64_t before = c->refs.fetch_add(1, std::memory_order_relaxed);
    if (before > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        std::fputs("vesk_ffi: handle reference count overflow\n", stderr);
        std::abort();
    }
    return handle;
}

template <class T>
void free_handle(std::uint64_t handle) {
    release_reference(counted<T>(handle));
}

// The reference a method call was given, given up when the call ends.
template <class T>
class HandleRef {
public:
    explicit HandleRef(std::uint64_t handle) : c_(counted<T>(handle)) {}
    ~HandleRef() { release_reference(c_); }
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;

    T& operator*() const { return c_->value; }
    T* operator->() const { return &c_->value; }

private:
    Counted<T>* c_;
};

}  // namespace vesk_ffi
