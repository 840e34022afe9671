// Byte readers shared by the engine's modules: a file descriptor (owned or borrowed) and an
// in-memory slice. A read returns the number of bytes read (0 at the end) or an I/O error.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "error.h"

namespace vesk::io {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads at most `buf.size()` bytes. An "interrupted" failure may be retried by the caller.
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Reads from a file descriptor. With `owned`, the descriptor is closed when the reader is dropped.
class FdReader final : public Reader {
public:
    FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdReader() override;
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;
    FdReader(FdReader&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.owned_ = false; }

    // Opens `path` read-only (close-on-exec) as an owned reader.
    static Result<FdReader> open(const char* path);

    Result<std::size_t> read(std::span<char> buf) override;
    int fd() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// Reads from bytes the caller keeps alive.
class SliceReader final : public Reader {
public:
    explicit SliceReader(std::string_view bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<char> buf) override;

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Reads exactly `buf.size()` bytes, retrying "interrupted"; an early end is an UnexpectedEof error.
Status read_exact(Reader& reader, std::span<char> buf);

}  // namespace vesk::io
