/*
 * Checks that a typed payload survives early returns, that wrapping hides it from get() but not
 * from find(), and that errno values map to error kinds while keeping the raw number and a message
 * prefix.
 */
#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct Marker : ErrorPayload {
    explicit Marker(int v) : value(v) {}
    int value;
};
struct Other : ErrorPayload {};

Result<int> fails() { return fail(Error::with_payload(ErrorKind::Interrupted, "本轮同步已暂停", Marker(7))); }
Result<int> passes_on() {
    // The error from fails() leaves the function here, so the addition is not reached and the
    // caller sees the same payload.
    VESK_ASSIGN(int v, fails());
    return v + 1;
}

TEST(Error, PayloadIsFoundByTypeThroughPropagationAndWrapping) {
    auto r = passes_on();
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get<Marker>(), nullptr);
    EXPECT_EQ(r.error().get<Marker>()->value, 7);
    EXPECT_FALSE(r.error().is<Other>());
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);

    Error outer = r.error().wrap(ErrorKind::Other, "outer");
    EXPECT_EQ(outer.get<Marker>(), nullptr);
    EXPECT_NE(outer.find<Marker>(), nullptr);
}

TEST(Error, ErrnoMapsBySymbol) {
    struct Case {
        int err;
        // ENOTSUP and EOPNOTSUPP share one number on Linux but may differ elsewhere, so both are
        // listed.
        ErrorKind kind;
    } cases[] = {{EEXIST, ErrorKind::AlreadyExists}, {ENOTSUP, ErrorKind::Unsupported},
                 {EOPNOTSUPP, ErrorKind::Unsupported}, {ENOSYS, ErrorKind::Unsupported},
                 {ENOENT, ErrorKind::NotFound},        {EINTR, ErrorKind::Interrupted},
                 {EAGAIN, ErrorKind::WouldBlock},      {EXDEV, ErrorKind::CrossesDevices}};
    for (auto c : cases) {
        Error e = Error::from_errno(c.err, "rename");
        EXPECT_EQ(e.kind(), c.kind) << c.err;
        EXPECT_EQ(e.raw_os_error(), c.err);
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix check.
        EXPECT_EQ(e.message().rfind("rename: ", 0), 0u);
    }
}

}  // namespace
}  // namespace vesk
