/*
 * Carries typed C++ calls across the C interface of the engine and turns the replies into C++
 * values or exceptions. A public call first makes sure the one-time compatibility check has
 * passed, then clones the proxy's handle where there is one, lowers its arguments into engine
 * buffers, calls an export through the current table, and lifts the result. checkCallStatus maps
 * status codes to exceptions, and the buffer functions end the process when the engine reports a
 * failure. The shared state is the atomic table pointer and the cached result of the check.
 * Proxies own one engine reference each, with handle 0 meaning none, and their destructors give it
 * back.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "veskffi_internal.h"
#include "vesk_ffi_checksums.h"

namespace veskffi {

// ---- the table of exports ----

namespace {

// Takes the address of each checksum function. EXPECTED_CHECKSUMS is expanded from the same list,
// so index i means the same function in both arrays.
#define VESKFFI_CHECKSUM_SYMBOL(name, value) &vesk_ffi_checksum_##name,
// The initializer is positional, so its order must follow the members of ExportTable. Entries of
// the same signature, such as release_editors and run, could be swapped without a compile error
// and would then call the wrong export.
const ExportTable LINKED_TABLE{
    &ffi_vesk_ffi_buffer_from_bytes,
    &ffi_vesk_ffi_buffer_free,
    &ffi_vesk_ffi_contract_version,
    &vesk_ffi_fn_func_personal_sync_channel,
    &vesk_ffi_fn_constructor_foldersyncjob_new,
    &vesk_ffi_fn_clone_foldersyncjob,
    &vesk_ffi_fn_free_foldersyncjob,
    &vesk_ffi_fn_method_foldersyncjob_cancel,
    &vesk_ffi_fn_method_foldersyncjob_has_pending_editors,
    &vesk_ffi_fn_method_foldersyncjob_release_editors,
    &vesk_ffi_fn_method_foldersyncjob_run,
    &vesk_ffi_fn_constructor_veskmobile_new,
    &vesk_ffi_fn_clone_veskmobile,
    &vesk_ffi_fn_free_veskmobile,
    &vesk_ffi_fn_method_veskmobile_download_file,
    &vesk_ffi_fn_method_veskmobile_exclusion_rules,
    &vesk_ffi_fn_method_veskmobile_list_directory,
    &vesk_ffi_fn_method_veskmobile_pairing_code,
    &vesk_ffi_fn_method_veskmobile_posture,
    &vesk_ffi_fn_method_veskmobile_read_file_chunk,
    &vesk_ffi_fn_method_veskmobile_replica_health,
    &vesk_ffi_fn_method_veskmobile_restore_trash,
    &vesk_ffi_fn_method_veskmobile_status,
    &vesk_ffi_fn_method_veskmobile_trash_items,
    &vesk_ffi_fn_method_veskmobile_upload_file,
    {VESK_FFI_CHECKSUM_LIST(VESKFFI_CHECKSUM_SYMBOL)},
};
#undef VESKFFI_CHECKSUM_SYMBOL

// Only the address is kept, so an installed table must outlive the calls made through it.
std::atomic<const ExportTable*> CURRENT_TABLE{&LINKED_TABLE};

}  // namespace

// The literal 18 appears again as the size of EXPECTED_CHECKSUMS and as the loop bound in
// initializationResult. When the list grows or shrinks, this assertion stops the build until those
// places are changed too.
static_assert(VESK_FFI_CHECKSUM_COUNT == 18);

#define VESKFFI_CHECKSUM_EXPECTED(name, value) {"vesk_ffi_checksum_" #name, value},
const ExpectedChecksum EXPECTED_CHECKSUMS[18] = {VESK_FFI_CHECKSUM_LIST(VESKFFI_CHECKSUM_EXPECTED)};
#undef VESKFFI_CHECKSUM_EXPECTED
const std::uint32_t EXPECTED_CONTRACT_VERSION = VESK_FFI_CONTRACT_VERSION;

const ExportTable& linkedExportTable() { return LINKED_TABLE; }
const ExportTable& exportTable() { return *CURRENT_TABLE.load(std::memory_order_acquire); }
// The release store pairs with the acquire load in exportTable, so a thread that sees the new
// pointer also sees the table contents written before it. The compatibility check runs once and
// keeps its result, so a table has to be installed before the first call if it is the one to be
// checked.
void installExportTable(const ExportTable& table) { CURRENT_TABLE.store(&table, std::memory_order_release); }

// ---- errors ----

namespace {

// Wraps the text in double quotes and puts a backslash before inner quotes and backslashes, so a"b
// becomes "a\"b". Other characters, line breaks included, pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* fixedText(BindingInternalError::Case c) {
    using C = BindingInternalError::Case;
    // There is no default label, so the compiler can warn when a new case lacks a text. The empty
    // string below is reached only by a value outside the enumerators.
    switch (c) {
        case C::enginePanic: return ENGINE_PANIC_FALLBACK;
        case C::bufferOverflow: return "Reading the requested value would read past the end of the buffer";
        case C::incompleteData: return "The buffer still has data after lifting its containing value";
        case C::unexpectedOptionalTag: return "Unexpected optional tag; should be 0 or 1";
        case C::unexpectedEnumCase: return "Raw enum value doesn't match any cases";
        case C::unexpectedNullPointer: return "Raw pointer value was null";
        case C::unexpectedCallStatusCode: return "Unexpected CallStatus code: not one of the known codes";
        case C::unexpectedCallError: return "CALL_ERROR but no errorClass specified";
        case C::unexpectedStaleHandle: return "The object in the handle map has been dropped already";
    }
    return "";
}

}  // namespace

// The rendering must be built from detail_, because the parameter has been moved from by then.
// This relies on detail_ being declared before rendering_ in the class, since members are
// initialized in declaration order.
VeskFfiError::VeskFfiError(Kind kind, std::string detail)
    : kind_(kind),
      detail_(std::move(detail)),
      rendering_(std::string("VeskFfiError.") + kindName(kind) + "(detail: " + quoted(detail_) + ")") {}

BindingInternalError::BindingInternalError(Case c) : case_(c), message_(fixedText(c)) {}

BindingInternalError BindingInternalError::enginePanic(std::string message) {
    if (message.empty()) message = ENGINE_PANIC_FALLBACK;
    return BindingInternalError(Case::enginePanic, std::move(message));
}

// ---- the compatibility check ----

[[noreturn]] void fatalError(const std::string& message) {
    std::fprintf(stderr, "veskffi: fatal error: %s\n", message.c_str());
    // abort does not promise to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// The first caller runs the comparison and concurrent callers wait in call_once until it is
// finished, so the plain static result can be read afterwards without a lock. The exports are
// called directly here: going through a helper such as bufferFromBytes would re-enter call_once
// from inside its own callback and hang.
InitializationResult initializationResult() {
    static std::once_flag once;
    static InitializationResult result = InitializationResult::success;
    std::call_once(once, [] {
        const ExportTable& table = exportTable();
        // The contract version is compared before any checksum function is called, and a mismatch
        // ends the check at once, so it takes precedence over a checksum mismatch.
        if (table.contract_version() != EXPECTED_CONTRACT_VERSION) {
            result = InitializationResult::contractVersionMismatch;
            return;
        }
        for (std::size_t i = 0; i < 18; ++i) {
            if (table.checksums[i]() != EXPECTED_CHECKSUMS[i].value) {
                result = InitializationResult::apiChecksumMismatch;
                return;
            }
        }
    });
    return result;
}

// Costs little after the first call, since the result is cached. fatalError does not return, so
// the cases cannot fall into one another.
void ensureVeskFfiInitialized() {
    switch (initializationResult()) {
        case InitializationResult::success: return;
        case InitializationResult::contractVersionMismatch:
            fatalError("the engine library's contract version differs from the bindings'; "
                       "clean and rebuild the project");
        case InitializationResult::apiChecksumMismatch:
            fatalError("an interface checksum of the engine library differs from the bindings'; "
                       "clean and rebuild the project");
    }
}

// ---- buffers ----

ByteBuffer bufferFromBytes(const std::uint8_t* data, std::size_t len) {
    ensureVeskFfiInitialized();
    // The length crosses the boundary as a signed 32-bit integer. Without this limit, 2147483648
    // would turn negative in the cast below.
    if (len > 2147483647u) fatalError("a value of more than 2147483647 bytes cannot be sent");
    CallStatus status{};
    ByteBuffer out = exportTable().buffer_from_bytes(ForeignBytes{static_cast<std::int32_t>(len), data}, &status);
    if (status.code != 0) fatalError("making an engine buffer failed with status code " + std::to_string(status.code));
    return out;
}

// Checks the status by hand instead of using checkCallStatus, because that function itself gives
// error buffers back through this one. The struct is passed by value, so the caller's copy still
// holds the old pointer and must not be used or freed again.
void bufferFree(ByteBuffer buffer) {
    ensureVeskFfiInitialized();
    CallStatus status{};
    exportTable().buffer_free(buffer, &status);
    if (status.code != 0) fatalError("giving back an engine buffer failed with status code " + std::to_string(status.code));
}

const std::uint8_t* Reader::take(std::size_t n) {
    // Comparing with the bytes that remain avoids the overflow that offset_ + n could have with a
    // huge n. It relies on offset_ never exceeding len_, which this check preserves. With len_ 10
    // and offset_ 8, a request for 4 fails because 4 > 2, and the offset stays where it was.
    if (n > len_ - offset_) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
    // The pointer refers into the reader's buffer, so callers must copy what they need before that
    // buffer is freed.
    const std::uint8_t* at = data_ + offset_;
    offset_ += n;
    return at;
}

// ---- scalar and string converters ----

namespace {

// Writes an unsigned integer with its most significant byte first. For 32 bits the shifts are 24,
// 16, 8 and 0, so 258 becomes 00 00 01 02. The shift counter has to be signed, because the loop
// ends when it drops below zero.
template <class U>
void putBig(U v, Writer& w) {
    for (int shift = int(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) w.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reverses putBig: bytes 00 00 01 02 give 258. Too few remaining bytes raise bufferOverflow in
// take before any value is built.
template <class U>
U getBig(Reader& r) {
    const std::uint8_t* p = r.take(sizeof(U));
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
    return v;
}

// UTF-8 with every malformed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string repairedUtf8(const std::uint8_t* b, std::size_t n) {
    std::string out;
    // A starting size only: a replacement takes three bytes, so repaired text can be longer than
    // its input.
    out.reserve(n);
    auto cont = [](std::uint8_t c) { return (c & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = b[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte fixes the sequence length. Width 0 marks bytes that cannot start a
        // sequence: stray continuation bytes 80 to BF, C0 and C1, which could only begin overlong
        // forms, and F5 to FF, which would lie beyond U+10FFFF.
        int width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        std::size_t good = 0;  // bytes of a valid prefix
        if (width) {
            good = 1;
            // The bound i + k < n stops at the end of the input, so a sequence cut off there
            // counts as an incomplete prefix and is replaced.
            for (int k = 1; k < width && i + k < n; ++k) {
                std::uint8_t d = b[i + k];
                bool ok = cont(d);
                // Four lead bytes narrow the range of the second byte. E0 and F0 exclude overlong
                // forms, ED excludes the surrogates U+D800 to U+DFFF, and F4 excludes code points
                // above U+10FFFF.
                if (k == 1) {
                    if (c == 0xE0) ok = d >= 0xA0 && d <= 0xBF;
                    else if (c == 0xED) ok = d >= 0x80 && d <= 0x9F;
                    else if (c == 0xF0) ok = d >= 0x90 && d <= 0xBF;
                    else if (c == 0xF4) ok = d >= 0x80 && d <= 0x8F;
                }
                if (!ok) break;
                ++good;
            }
        }
        if (width && good == static_cast<std::size_t>(width)) {
            out.append(reinterpret_cast<const char*>(b + i), width);
            i += width;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips the valid prefix, or one byte when there is none, so the loop always advances.
            // E2 82 41 has a good prefix of 2, giving one replacement and then the letter A. ED A0
            // 80 has a prefix of 1, after which A0 and 80 are each replaced too, making three.
            i += good ? good : 1;
        }
    }
    return out;
}

}  // namespace

void FfiConverterUInt32::write(std::uint32_t v, Writer& w) { putBig(v, w); }
std::uint32_t FfiConverterUInt32::read(Reader& r) { return getBig<std::uint32_t>(r); }
void FfiConverterUInt64::write(std::uint64_t v, Writer& w) { putBig(v, w); }
std::uint64_t FfiConverterUInt64::read(Reader& r) { return getBig<std::uint64_t>(r); }
// Signed values travel as their two's complement bits, so -1 is written as eight FF bytes.
void FfiConverterInt64::write(std::int64_t v, Writer& w) { putBig(static_cast<std::uint64_t>(v), w); }
std::int64_t FfiConverterInt64::read(Reader& r) { return static_cast<std::int64_t>(getBig<std::uint64_t>(r)); }
void FfiConverterBool::write(bool v, Writer& w) { w.push_back(v ? 1 : 0); }
// Any nonzero byte counts as true, which is looser than the optional tag, where only 0 and 1 are
// accepted.
bool FfiConverterBool::read(Reader& r) { return *r.take(1) != 0; }

// A string passed alone as an argument is its raw bytes, with the buffer carrying the length.
// Inside a larger value, write puts a four-byte length in front: "abc" is 61 62 63 here and 00 00
// 00 03 61 62 63 there. The two forms are not interchangeable.
ByteBuffer FfiConverterString::lower(const std::string& s) {
    return bufferFromBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Takes over the buffer: the text is copied out and repaired first, then the buffer is freed, so
// the caller must not free it again. A null data pointer gives an empty string.
std::string FfiConverterString::lift(ByteBuffer buffer) {
    std::string out = buffer.data ? repairedUtf8(buffer.data, static_cast<std::size_t>(buffer.len)) : std::string();
    bufferFree(buffer);
    return out;
}

void FfiConverterString::write(const std::string& s, Writer& w) {
    if (s.size() > 2147483647u) fatalError("a string of more than 2147483647 bytes cannot be sent");
    putBig(static_cast<std::uint32_t>(s.size()), w);
    w.insert(w.end(), s.begin(), s.end());
}

std::string FfiConverterString::read(Reader& r) {
    std::uint32_t len = getBig<std::uint32_t>(r);
    // Lengths are signed 32-bit values on the wire, so a set top bit means a negative length. It
    // is reported as an overflow before any bytes are taken.
    if (len & 0x80000000u) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
    const std::uint8_t* p = r.take(len);
    return repairedUtf8(p, len);
}

void FfiConverterOptionString::write(const std::optional<std::string>& v, Writer& w) {
    if (!v) {
        w.push_back(0);
        return;
    }
    w.push_back(1);
    FfiConverterString::write(*v, w);
}

// Tag 0 is a complete absent value with nothing after it, and tag 1 is followed by a
// length-prefixed string. An empty string is therefore distinct from an absent one: it is written
// as 01 00 00 00 00.
std::optional<std::string> FfiConverterOptionString::read(Reader& r) {
    switch (*r.take(1)) {
        case 0: return std::nullopt;
        case 1: return FfiConverterString::read(r);
        default: throw BindingInternalError(BindingInternalError::Case::unexpectedOptionalTag);
    }
}

// Uses the same length prefix as a string but copies the bytes unchanged, without UTF-8 repair.
std::vector<std::uint8_t> FfiConverterData::read(Reader& r) {
    std::uint32_t len = getBig<std::uint32_t>(r);
    if (len & 0x80000000u) throw BindingInternalError(BindingInternalError::Case::bufferOverflow);
    const std::uint8_t* p = r.take(len);
    return std::vector<std::uint8_t>(p, p + len);
}

// ---- the error converter (the records' converters are generated) ----

void FfiConverterTypeVeskFfiError::write(const VeskFfiError& v, Writer& w) {
    // The numeric value of the kind is the wire index, counted from 1, so renumbering the
    // enumerators would change the format.
    FfiConverterUInt32::write(static_cast<std::uint32_t>(v.kind()), w);
    FfiConverterString::write(v.detail(), w);
}
VeskFfiError FfiConverterTypeVeskFfiError::read(Reader& r) {
    // The index is checked as a signed number, so FF FF FF FF becomes -1 and fails the lower
    // bound. The check comes before the cast to Kind and before the detail is read.
    auto index = static_cast<std::int32_t>(FfiConverterUInt32::read(r));
    if (index < 1 || index > ERROR_KIND_COUNT)
        throw BindingInternalError(BindingInternalError::Case::unexpectedEnumCase);
    return VeskFfiError(static_cast<VeskFfiError::Kind>(index), FfiConverterString::read(r));
}

// ---- the call protocol ----

void throwVeskFfiError(ByteBuffer errorBuf) { throw FfiConverterTypeVeskFfiError::lift(errorBuf); }

// Turns the status of a finished call into a normal return, an exception or the end of the
// process. The handler decides what code 1 means: throwVeskFfiError for exports with a declared
// error, null for those without one.
void checkCallStatus(CallStatus& status, ErrorHandler errorHandler) {
    switch (status.code) {
        case 0: return;
        case 1:
            // The handler receives the error buffer and is expected to leave by throwing, as
            // throwVeskFfiError does. The lines below serve the null handler: with no error type
            // to decode, the buffer is freed unread and the failure becomes a boundary fault. A
            // handler that both freed the buffer and returned would cause a second free.
            if (errorHandler) errorHandler(status.error_buf);
            bufferFree(status.error_buf);
            throw BindingInternalError(BindingInternalError::Case::unexpectedCallError);
        case 2: {
            // The buffer is given back once on either path: lift frees it after copying, and the
            // empty case frees it explicitly through the comma operator. Empty text is then
            // replaced by the fallback message in enginePanic.
            std::string text = status.error_buf.len > 0 ? FfiConverterString::lift(status.error_buf)
                                                        : (bufferFree(status.error_buf), std::string());
            throw BindingInternalError::enginePanic(std::move(text));
        }
        case 3: fatalError("Cancellation not supported yet");
        default: throw BindingInternalError(BindingInternalError::Case::unexpectedCallStatusCode);
    }
}

// ---- the personal channel ----

std::string personalSyncChannel(const std::string& server, const std::string& user, const std::string& password) {
    ensureVeskFfiInitialized();
    ByteBuffer s = FfiConverterString::lower(server);
    ByteBuffer u = FfiConverterString::lower(user);
    ByteBuffer p = FfiConverterString::lower(password);
    // The lowered buffers are handed to the export and not freed here. The lambda may capture them
    // by reference because it runs before this statement ends.
    return FfiConverterString::lift(makeCall(
        [&](CallStatus* status) { return exportTable().func_personal_sync_channel(s, u, p, status); }, throwVeskFfiError));
}

// ---- proxies ----

namespace {

using CloneExport = std::uint64_t (*ExportTable::*)(std::uint64_t, CallStatus*);
using FreeExport = void (*ExportTable::*)(std::uint64_t, CallStatus*);

// A new reference to the proxy's object (a failure stops the process).
std::uint64_t cloneOf(CloneExport which, std::uint64_t handle, const char* what) {
    // The caller owns the returned reference. The member pointer picks the export, which lets both
    // proxy types share this code, and the null handler means that an error status from a clone is
    // treated as a boundary fault.
    return nonThrowing(what, [which, handle] {
        return makeCall([which, handle](CallStatus* status) { return (exportTable().*which)(handle, status); },
                        nullptr);
    });
}

// Gives the proxy's reference back unless it holds none (a failure stops the process).
void releaseHandle(FreeExport which, std::uint64_t handle, const char* what) {
    // Handle 0 belongs to proxies built with NoHandle and to proxies that were moved from.
    // Skipping it keeps the engine from being asked to free an object that is not there.
    if (handle == 0) return;
    nonThrowing(what, [which, handle] {
        makeCall([which, handle](CallStatus* status) { (exportTable().*which)(handle, status); }, nullptr);
    });
}

}  // namespace

// ---- FolderSyncJob ----

FolderSyncJob::FolderSyncJob() {
    handle_ = nonThrowing("FolderSyncJob()", [] {
        return makeCall([](CallStatus* status) { return exportTable().constructor_foldersyncjob_new(status); }, nullptr);
    });
}

FolderSyncJob FolderSyncJob::unsafeFromHandle(std::uint64_t handle) noexcept {
    // Starts from NoHandle because the default constructor would create an engine object, whose
    // reference would be lost when handle_ is overwritten. The proxy releases the adopted handle
    // later, so the caller must not.
    FolderSyncJob job{NoHandle{}};
    job.handle_ = handle;
    return job;
}

FolderSyncJob::~FolderSyncJob() { releaseHandle(&ExportTable::free_foldersyncjob, handle_, "FolderSyncJob release"); }

// Clearing the source leaves one owner, so the reference is released once when both proxies are
// destroyed.
FolderSyncJob::FolderSyncJob(FolderSyncJob&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

FolderSyncJob& FolderSyncJob::operator=(FolderSyncJob&& other) noexcept {
    if (this != &other) {
        // Moves the current reference into a local whose destructor releases it at the end of the
        // block. When a proxy with handle 5 takes over handle 9, old holds 5, this one holds 9,
        // the source holds 0, and then 5 is released. Without the self-assignment test above, the
        // proxy would release its own object and end with handle 0.
        FolderSyncJob old(std::move(*this));
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

std::uint64_t FolderSyncJob::cloneHandle() const {
    return cloneOf(&ExportTable::clone_foldersyncjob, handle_, "FolderSyncJob clone");
}

void FolderSyncJob::cancel() const {
    nonThrowing("FolderSyncJob.cancel", [this] {
        ensureVeskFfiInitialized();
        // The call works on its own reference rather than on handle_. The clone is passed to the
        // export and not released here.
        std::uint64_t clone = cloneHandle();
        makeCall([clone](CallStatus* status) { exportTable().method_foldersyncjob_cancel(clone, status); }, nullptr);
    });
}

bool FolderSyncJob::hasPendingEditors(const std::string& statePath) const {
    ensureVeskFfiInitialized();
    std::uint64_t clone = cloneHandle();
    ByteBuffer state = FfiConverterString::lower(statePath);
    return FfiConverterBool::lift(makeCall(
        [&](CallStatus* status) { return exportTable().method_foldersyncjob_has_pending_editors(clone, state, status); },
        throwVeskFfiError));
}

namespace {

using FolderExport = void (*ExportTable::*)(std::uint64_t, ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*);

// `run` and `releaseEditors` send the same arguments: config, folder path, folder identity.
void folderCall(const FolderSyncJob& job, FolderExport which, const VeskConfig& config, const std::string& localPath,
                const std::string& identity) {
    // Both exports share one signature, so the member pointer alone decides which operation runs.
    // The three buffers must stay in the order config, folder path, identity: they have the same
    // type, and the compiler would not notice a swap.
    ensureVeskFfiInitialized();
    std::uint64_t clone = job.cloneHandle();
    ByteBuffer c = FfiConverterTypeVeskConfig::lower(config);
    ByteBuffer l = FfiConverterString::lower(localPath);
    ByteBuffer i = FfiConverterString::lower(identity);
    makeCall([&](CallStatus* status) { (exportTable().*which)(clone, c, l, i, status); }, throwVeskFfiError);
}

}  // namespace

void FolderSyncJob::releaseEditors(const VeskConfig& config, const std::string& localPath,
                                   const std::string& identity) const {
    folderCall(*this, &ExportTable::method_foldersyncjob_release_editors, config, localPath, identity);
}

void FolderSyncJob::run(const VeskConfig& config, const std::string& localPath, const std::string& identity) const {
    folderCall(*this, &ExportTable::method_foldersyncjob_run, config, localPath, identity);
}

// ---- VeskMobile ----

VeskMobile::VeskMobile(const VeskConfig& config) {
    ensureVeskFfiInitialized();
    ByteBuffer c = FfiConverterTypeVeskConfig::lower(config);
    // Unlike a FolderSyncJob, construction can fail with an exception. The assignment then never
    // happens and the destructor does not run, so there is no reference to give back.
    handle_ = makeCall([&](CallStatus* status) { return exportTable().constructor_veskmobile_new(c, status); },
                       throwVeskFfiError);
}

VeskMobile VeskMobile::unsafeFromHandle(std::uint64_t handle) noexcept {
    // Also the only way to get an empty proxy without a config, since the other public constructor
    // calls the engine.
    VeskMobile mobile{NoHandle{}};
    mobile.handle_ = handle;
    return mobile;
}

VeskMobile::~VeskMobile() { releaseHandle(&ExportTable::free_veskmobile, handle_, "VeskMobile release"); }

VeskMobile::VeskMobile(VeskMobile&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

VeskMobile& VeskMobile::operator=(VeskMobile&& other) noexcept {
    if (this != &other) {
        // Same exchange as in FolderSyncJob: the old reference is released when this local goes
        // out of scope, after the new one is in place.
        VeskMobile old(std::move(*this));
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

std::uint64_t VeskMobile::cloneHandle() const { return cloneOf(&ExportTable::clone_veskmobile, handle_, "VeskMobile clone"); }

namespace {

using MobileQuery = ByteBuffer (*ExportTable::*)(std::uint64_t, CallStatus*);

// A method without arguments: its result buffer, to be lifted by the caller.
ByteBuffer mobileQuery(const VeskMobile& mobile, MobileQuery which) {
    // Serves the queries that can fail with a VeskFfiError and answer with a buffer. The caller
    // must lift that buffer, which also settles who frees it.
    ensureVeskFfiInitialized();
    std::uint64_t clone = mobile.cloneHandle();
    return makeCall([&](CallStatus* status) { return (exportTable().*which)(clone, status); }, throwVeskFfiError);
}

}  // namespace

std::uint64_t VeskMobile::downloadFile(const std::string& path, const std::string& dest) const {
    ensureVeskFfiInitialized();
    std::uint64_t clone = cloneHandle();
    ByteBuffer p = FfiConverterString::lower(path);
    ByteBuffer d = FfiConverterString::lower(dest);
    // The count comes back as a plain integer rather than a buffer, so there is no reply buffer to
    // decode.
    return FfiConverterUInt64::lift(makeCall(
        [&](CallStatus* status) { return exportTable().method_veskmobile_download_file(clone, p, d, status); },
        throwVeskFfiError));
}

std::vector<std::string> VeskMobile::exclusionRules() const {
    // Lifting happens inside the wrapper as well, so a malformed reply stops the process just as a
    // failed call does. Moving it outside would let a BindingInternalError escape from a method
    // declared as non-throwing.
    return nonThrowing("VeskMobile.exclusionRules", [this] {
        ensureVeskFfiInitialized();
        std::uint64_t clone = cloneHandle();
        return FfiConverterSequenceString::lift(makeCall(
            [&](CallStatus* status) { return exportTable().method_veskmobile_exclusion_rules(clone, status); },
            nullptr));
    });
}

std::vector<DirEntry> VeskMobile::listDirectory(const std::string& path) const {
    ensureVeskFfiInitialized();
    std::uint64_t clone = cloneHandle();
    ByteBuffer p = FfiConverterString::lower(path);
    return FfiConverterSequenceTypeDirEntry::lift(makeCall(
        [&](CallStatus* status) { return exportTable().method_veskmobile_list_directory(clone, p, status); },
        throwVeskFfiError));
}

std::string VeskMobile::pairingCode() const {
    return FfiConverterString::lift(mobileQuery(*this, &ExportTable::method_veskmobile_pairing_code));
}

PostureSnapshot VeskMobile::posture() const {
    return FfiConverterTypePostureSnapshot::lift(mobileQuery(*this, &ExportTable::method_veskmobile_posture));
}

std::vector<std::uint8_t> VeskMobile::readFileChunk(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) const {
    ensureVeskFfiInitialized();
    std::uint64_t clone = cloneHandle();
    ByteBuffer p = FfiConverterString::lower(path);
    return FfiConverterData::lift(makeCall(
        [&](CallStatus* status) {
            // Offset and length cross as plain integers, exactly as given. No limit is applied on
            // this side, so the result may be shorter than the requested length.
            return exportTable().method_veskmobile_read_file_chunk(clone, p, offset, length, status);
        },
        throwVeskFfiError));
}

ReplicaHealth VeskMobile::replicaHealth() const {
    return FfiConverterTypeReplicaHealth::lift(mobileQuery(*this, &ExportTable::method_veskmobile_replica_health));
}

bool VeskMobile::restoreTrash(const std::string& id) const {
    ensureVeskFfiInitialized();
    std::uint64_t clone = cloneHandle();
    ByteBuffer i = FfiConverterString::lower(id);
    return FfiConverterBool::lift(makeCall(
        [&](CallStatus* status) { return exportTable().method_veskmobile_restore_trash(clone, i, status); },
        throwVeskFfiError));
}

SyncStatus VeskMobile::status() const {
    return FfiConverterTypeSyncStatus::lift(mobileQuery(*this, &ExportTable::method_veskmobile_status));
}

std::vector<TrashEntry> VeskMobile::trashItems() const {
    return FfiConverterSequenceTypeTrashEntry::lift(mobileQuery(*this, &ExportTable::method_veskmobile_trash_items));
}

UploadOutcome VeskMobile::uploadFile(const std::string& localPath, const std::string& remotePath) const {
    ensureVeskFfiInitialized();
    std::uint64_t clone = cloneHandle();
    // Local path first, then remote path: both are buffers, so a swapped pair would still compile.
    ByteBuffer l = FfiConverterString::lower(localPath);
    ByteBuffer r = FfiConverterString::lower(remotePath);
    return FfiConverterTypeUploadOutcome::lift(makeCall(
        [&](CallStatus* status) { return exportTable().method_veskmobile_upload_file(clone, l, r, status); },
        throwVeskFfiError));
}

}  // namespace veskffi

std::size_t std::hash<veskffi::VeskFfiError>::operator()(const veskffi::VeskFfiError& v) const noexcept {
    // Hashes the two fields that operator== compares, so equal errors get equal hashes. The
    // rendering is left out because it is derived from them.
    return veskffi::RecordHasher{}.add(static_cast<std::int32_t>(v.kind())).add(v.detail()).seed;
}
