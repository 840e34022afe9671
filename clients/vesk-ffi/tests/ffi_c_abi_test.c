/* The C interface from plain C: the header compiles as C, and the handle and buffer rules hold.
 * In checked (debug) builds of the library a stale or made-up handle is a reported failure.
 * Exit status 0 when every check holds; each failure is printed. */
#include <stdio.h>
#include <string.h>

#include "vesk_ffi.h"

static int failures = 0;
#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                          \
        }                                                        \
    } while (0)

static void give_back(ByteBuffer b) {
    CallStatus s = {0};
    ffi_vesk_ffi_buffer_free(b, &s);
    CHECK(s.code == 0);
}

int main(void) {
    CHECK(ffi_vesk_ffi_contract_version() == 30);

    CallStatus s = {0};
    const uint8_t text[] = "abc";
    ForeignBytes bytes = {3, text};
    ByteBuffer b = ffi_vesk_ffi_buffer_from_bytes(bytes, &s);
    CHECK(s.code == 0 && b.len == 3 && b.capacity == 3 && memcmp(b.data, "abc", 3) == 0);
    give_back(b);

    uint64_t job = vesk_ffi_fn_constructor_foldersyncjob_new(&s);
    CHECK(s.code == 0 && job != 0);
    CHECK(vesk_ffi_fn_clone_foldersyncjob(job, &s) == job);
    vesk_ffi_fn_method_foldersyncjob_cancel(job, &s); /* consumes the clone */
    CHECK(s.code == 0);
    vesk_ffi_fn_free_foldersyncjob(job, &s); /* the last reference */
    CHECK(s.code == 0);

#ifdef VESK_FFI_CHECKED_LIBRARY
    CallStatus stale = {0};
    vesk_ffi_fn_method_foldersyncjob_cancel(job, &stale);
    CHECK(stale.code == 2);
    CHECK(stale.error_buf.len > 0 && strstr((const char*)stale.error_buf.data, "is not a live FolderSyncJob handle"));
    give_back(stale.error_buf);
    CallStatus madeUp = {0};
    CHECK(vesk_ffi_fn_clone_foldersyncjob(0x1234, &madeUp) == 0);
    CHECK(madeUp.code == 2);
    give_back(madeUp.error_buf);
#endif
    return failures == 0 ? 0 : 1;
}
