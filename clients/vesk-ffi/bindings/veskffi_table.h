// The table of the library's entry points through which the bindings make every call.
//
// By default it holds the symbols of the linked libvesk_ffi.so. A test may install a table of its
// own before the first call into the engine (or between calls) to produce what the real library
// never does: status codes 2, 3 and above, malformed reply buffers, or a contract or checksum
// mismatch (the compatibility check runs once per process, so mismatch tests are death tests).
#pragma once

#include <cstdint>

#include "vesk_ffi.h"

namespace veskffi {

struct ExportTable {
    ByteBuffer (*buffer_from_bytes)(ForeignBytes, CallStatus*);
    void (*buffer_free)(ByteBuffer, CallStatus*);
    std::uint32_t (*contract_version)();

    ByteBuffer (*func_personal_sync_channel)(ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*);

    std::uint64_t (*constructor_foldersyncjob_new)(CallStatus*);
    std::uint64_t (*clone_foldersyncjob)(std::uint64_t, CallStatus*);
    void (*free_foldersyncjob)(std::uint64_t, CallStatus*);
    void (*method_foldersyncjob_cancel)(std::uint64_t, CallStatus*);
    std::int8_t (*method_foldersyncjob_has_pending_editors)(std::uint64_t, ByteBuffer, CallStatus*);
    void (*method_foldersyncjob_release_editors)(std::uint64_t, ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*);
    void (*method_foldersyncjob_run)(std::uint64_t, ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*);

    std::uint64_t (*constructor_veskmobile_new)(ByteBuffer, CallStatus*);
    std::uint64_t (*clone_veskmobile)(std::uint64_t, CallStatus*);
    void (*free_veskmobile)(std::uint64_t, CallStatus*);
    std::uint64_t (*method_veskmobile_download_file)(std::uint64_t, ByteBuffer, ByteBuffer, CallStatus*);
    ByteBuffer (*method_veskmobile_exclusion_rules)(std::uint64_t, CallStatus*);
    ByteBuffer (*method_veskmobile_list_directory)(std::uint64_t, ByteBuffer, CallStatus*);
    ByteBuffer (*method_veskmobile_pairing_code)(std::uint64_t, CallStatus*);
    ByteBuffer (*method_veskmobile_posture)(std::uint64_t, CallStatus*);
    ByteBuffer (*method_veskmobile_read_file_chunk)(std::uint64_t, ByteBuffer, std::uint64_t, std::uint64_t, CallStatus*);
    ByteBuffer (*method_veskmobile_replica_health)(std::uint64_t, CallStatus*);
    std::int8_t (*method_veskmobile_restore_trash)(std::uint64_t, ByteBuffer, CallStatus*);
    ByteBuffer (*method_veskmobile_status)(std::uint64_t, CallStatus*);
    ByteBuffer (*method_veskmobile_trash_items)(std::uint64_t, CallStatus*);
    ByteBuffer (*method_veskmobile_upload_file)(std::uint64_t, ByteBuffer, ByteBuffer, CallStatus*);

    // The 18 checksum exports, in the order the compatibility check asks them.
    std::uint16_t (*checksums[18])();
};

// The table of the linked library.
const ExportTable& linkedExportTable();
// The table calls go through now.
const ExportTable& exportTable();
// Replaces the table (tests). The table must outlive every later call.
void installExportTable(const ExportTable& table);

// The checksums the bindings were generated with, in the order of ExportTable::checksums, and
// the export each belongs to.
struct ExpectedChecksum {
    const char* name;
    std::uint16_t value;
};
extern const ExpectedChecksum EXPECTED_CHECKSUMS[18];
extern const std::uint32_t EXPECTED_CONTRACT_VERSION;

}  // namespace veskffi
