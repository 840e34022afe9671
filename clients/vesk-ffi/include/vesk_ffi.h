/* The engine's exported C interface (libvesk_ffi.so).
 *
 * Everything crosses as plain C values: handles are unsigned 64-bit values, strings are raw UTF-8
 * in a ByteBuffer (no length prefix, no terminator), records, lists and errors are big-endian
 * encoded values in a ByteBuffer, and every entry point takes a CallStatus pointer last.
 *
 * Buffers. Every ByteBuffer that crosses, in either direction, is allocated by the engine:
 * argument buffers by ffi_vesk_ffi_buffer_from_bytes, result and error buffers by the entry
 * points. A buffer passed as an argument belongs to the engine from the moment of the call,
 * whatever the outcome; the caller never reads, frees or reuses it afterwards. A buffer returned
 * as a result or placed in a CallStatus belongs to the caller, who gives it back exactly once
 * with ffi_vesk_ffi_buffer_free.
 *
 * Call status. The caller sets `code` to 0 and `error_buf` to all zeros before every call. The
 * engine writes the status only when the call does not succeed:
 *   0  success; the status is untouched
 *   1  the operation failed; error_buf holds an encoded VeskFfiError (index 1..7, then detail)
 *   2  internal failure; error_buf holds a UTF-8 message without a length prefix (may be empty)
 * Code 3 is reserved and never written. With a non-zero code the return value is the zero value
 * of its type (0, false, or a ByteBuffer of three zero fields) and is to be ignored.
 *
 * Handles. A handle is the address of an object inside its reference-counted allocation; never 0.
 * A constructor returns an object with one reference; a clone adds one and returns the same
 * value; a free gives one up. Every method CONSUMES the reference it is given, in every outcome,
 * so a caller that keeps the object clones before each method call and passes the clone.
 *
 * Threads. Every entry point is synchronous and may be called from any thread. On a folder job
 * the only call meant to overlap another is vesk_ffi_fn_method_foldersyncjob_cancel, which only
 * stores into the job's cancel flag while vesk_ffi_fn_method_foldersyncjob_run blocks. Calls on
 * one VeskMobile may overlap freely.
 */
#ifndef VESK_FFI_H
#define VESK_FFI_H

#include <stdint.h>

#ifdef __cplusplus
#define VESK_FFI_NOEXCEPT noexcept
extern "C" {
#else
#define VESK_FFI_NOEXCEPT
#endif

/* An engine-owned byte buffer. `data` is null only when capacity and len are both 0; an empty
 * buffer made by the engine has a non-null placeholder `data` that is never dereferenced. */
typedef struct ByteBuffer {
    uint64_t capacity;
    uint64_t len;
    uint8_t* data;
} ByteBuffer;

/* Bytes owned by the caller, read during ffi_vesk_ffi_buffer_from_bytes only. */
typedef struct ForeignBytes {
    int32_t len;
    const uint8_t* data;
} ForeignBytes;

typedef struct CallStatus {
    int8_t code;
    ByteBuffer error_buf;
} CallStatus;

/* ---- buffers and the contract ---- */

/* A new engine buffer holding a copy of the bytes (capacity = len = the count); len 0 gives an
 * empty buffer. A negative len, or null data with a non-zero len: code 2 and a zero buffer. */
ByteBuffer ffi_vesk_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Releases a buffer the engine made. All-zero and engine-made empty buffers release nothing. An
 * inconsistent buffer (null data with non-zero fields, len above capacity): code 2, nothing freed. */
void ffi_vesk_ffi_buffer_free(ByteBuffer buffer, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Always 30: the version of this calling contract. */
uint32_t ffi_vesk_ffi_contract_version(void) VESK_FFI_NOEXCEPT;

/* ---- the personal channel ---- */

/* The id of the account's personal sync space (cloud path "."), created on the service when the
 * account has none. Blocks for the requests. Result: the id as a raw UTF-8 string buffer. */
ByteBuffer vesk_ffi_fn_func_personal_sync_channel(ByteBuffer server, ByteBuffer user, ByteBuffer password,
                                                  CallStatus* status) VESK_FFI_NOEXCEPT;

/* ---- FolderSyncJob: one sync round, or one release of held files ---- */

/* A new job whose cancel flag is false. Never fails with code 1. */
uint64_t vesk_ffi_fn_constructor_foldersyncjob_new(CallStatus* status) VESK_FFI_NOEXCEPT;
/* One more reference; returns the same handle. */
uint64_t vesk_ffi_fn_clone_foldersyncjob(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* One reference less; the last one destroys the job. */
void vesk_ffi_fn_free_foldersyncjob(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Sets the cancel flag (one atomic store; never waits, never code 1). Consumes the reference. */
void vesk_ffi_fn_method_foldersyncjob_cancel(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Whether held edits are outstanding under the state directory (string). Result 1 or 0.
 * Consumes the reference. */
int8_t vesk_ffi_fn_method_foldersyncjob_has_pending_editors(uint64_t handle, ByteBuffer state_path,
                                                            CallStatus* status) VESK_FFI_NOEXCEPT;
/* Lets go of files other apps still hold in the bound folder; contacts no service.
 * config: encoded VeskConfig; local_path, identity: strings. Consumes the reference. */
void vesk_ffi_fn_method_foldersyncjob_release_editors(uint64_t handle, ByteBuffer config, ByteBuffer local_path,
                                                      ByteBuffer identity, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Runs one sync round of the bound folder; BLOCKS the calling thread for the whole round.
 * config: encoded VeskConfig; local_path, identity: strings. Consumes the reference. */
void vesk_ffi_fn_method_foldersyncjob_run(uint64_t handle, ByteBuffer config, ByteBuffer local_path,
                                          ByteBuffer identity, CallStatus* status) VESK_FFI_NOEXCEPT;

/* ---- VeskMobile: an account-level view of one channel and single-file transfers ---- */

/* A new object for config (encoded VeskConfig). Contacts no service. */
uint64_t vesk_ffi_fn_constructor_veskmobile_new(ByteBuffer config, CallStatus* status) VESK_FFI_NOEXCEPT;
/* One more reference; returns the same handle. */
uint64_t vesk_ffi_fn_clone_veskmobile(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* One reference less; the last one destroys the object and its cache. */
void vesk_ffi_fn_free_veskmobile(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;

/* Every method below consumes the reference it is given and blocks for its requests (each call
 * on a connection of its own); calls on one object may overlap. */

/* Downloads the listed file at path (string) to dest (string, a local path); result: bytes written. */
uint64_t vesk_ffi_fn_method_veskmobile_download_file(uint64_t handle, ByteBuffer path, ByteBuffer dest,
                                                     CallStatus* status) VESK_FFI_NOEXCEPT;
/* The local exclusion rules: an encoded list of strings. Never code 1; contacts no service. */
ByteBuffer vesk_ffi_fn_method_veskmobile_exclusion_rules(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* The children of a folder (string) of the channel: an encoded list of DirEntry. */
ByteBuffer vesk_ffi_fn_method_veskmobile_list_directory(uint64_t handle, ByteBuffer path,
                                                        CallStatus* status) VESK_FFI_NOEXCEPT;
/* A pairing code for a storage node of the user's own: a raw UTF-8 string. */
ByteBuffer vesk_ffi_fn_method_veskmobile_pairing_code(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* The account's protection posture: an encoded PostureSnapshot. */
ByteBuffer vesk_ffi_fn_method_veskmobile_posture(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* At most 8 MiB of the listed file at path from offset: an encoded byte string. Length 0 makes
 * no request. */
ByteBuffer vesk_ffi_fn_method_veskmobile_read_file_chunk(uint64_t handle, ByteBuffer path, uint64_t offset,
                                                         uint64_t length, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Where the content is kept: an encoded ReplicaHealth. */
ByteBuffer vesk_ffi_fn_method_veskmobile_replica_health(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Restores the trash item id (string, 32 hexadecimal digits); result 1. */
int8_t vesk_ffi_fn_method_veskmobile_restore_trash(uint64_t handle, ByteBuffer id, CallStatus* status) VESK_FFI_NOEXCEPT;
/* The channel's status: an encoded SyncStatus. */
ByteBuffer vesk_ffi_fn_method_veskmobile_status(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* The account's trash: an encoded list of TrashEntry. */
ByteBuffer vesk_ffi_fn_method_veskmobile_trash_items(uint64_t handle, CallStatus* status) VESK_FFI_NOEXCEPT;
/* Uploads the local file local_path (string) to remote_path (string, relative) and publishes a
 * listing holding it: an encoded UploadOutcome. */
ByteBuffer vesk_ffi_fn_method_veskmobile_upload_file(uint64_t handle, ByteBuffer local_path, ByteBuffer remote_path,
                                                     CallStatus* status) VESK_FFI_NOEXCEPT;

/* ---- interface checksums: fixed values generated with the interface description ---- */

uint16_t vesk_ffi_checksum_func_personal_sync_channel(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_foldersyncjob_cancel(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_foldersyncjob_has_pending_editors(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_foldersyncjob_release_editors(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_foldersyncjob_run(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_download_file(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_exclusion_rules(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_list_directory(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_pairing_code(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_posture(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_read_file_chunk(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_replica_health(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_restore_trash(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_status(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_trash_items(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_method_veskmobile_upload_file(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_constructor_foldersyncjob_new(void) VESK_FFI_NOEXCEPT;
uint16_t vesk_ffi_checksum_constructor_veskmobile_new(void) VESK_FFI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESK_FFI_H */
