// The identity of a bound folder: its device number and inode number in decimal, joined by ":".
//
// The app forms it when it binds a folder, stores it in the binding and re-checks it before every
// engine call; the engine forms it again when a round opens the folder and refuses the round on a
// mismatch. Both sides use this one header, so the text can never differ between them: the device
// number is read through the unsigned type of the platform's `dev_t` and widened to 64 bits (a
// 32-bit device number is never sign-extended), the inode number is unsigned 64-bit.
//
// A folder deleted and made again under the same name often gets the same inode back, so where
// the volume reports a directory's birth time the binding keeps it beside the identity: the
// "birth text", the birth time in nanoseconds since 1970 in decimal. The identity with its birth
// is the identity text, ":" and the birth text (the engine's directory key has the same form).
// The "device:inode" text itself never changes.
//
// Header only, standard library and POSIX only: it is shared by the engine and the app, which
// share no other code. Each side reads the birth time through its own metadata call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <sys/stat.h>

namespace vesk {

inline std::string folder_identity(std::uint64_t device, std::uint64_t inode) {
    return std::to_string(device) + ":" + std::to_string(inode);
}

// The device number of `st` as the identity writes it.
inline std::uint64_t identity_device(const struct stat& st) {
    using Unsigned = std::make_unsigned_t<decltype(st.st_dev)>;
    return static_cast<std::uint64_t>(static_cast<Unsigned>(st.st_dev));
}

inline std::string folder_identity(const struct stat& st) {
    return folder_identity(identity_device(st), static_cast<std::uint64_t>(st.st_ino));
}

// The birth text of a birth time (seconds since 1970 and nanoseconds); none before 1970, which no
// volume reports for a folder made since.
inline std::optional<std::string> folder_birth(std::int64_t sec, std::int64_t nsec) {
    if (sec < 0) return std::nullopt;
    if (nsec < 0) nsec = 0;
    unsigned __int128 nanos = static_cast<unsigned __int128>(sec) * 1'000'000'000u + static_cast<std::uint64_t>(nsec);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos != 0);
    return digits;
}

// The identity with the birth text when there is one, else the identity alone.
inline std::string folder_identity_with_birth(std::string_view identity, const std::optional<std::string>& birth) {
    std::string out(identity);
    if (birth) out += ":" + *birth;
    return out;
}

}  // namespace vesk
