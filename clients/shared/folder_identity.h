// The identity of a bound folder: its device number and inode number in decimal, joined by ":".
//
// The app forms it when it binds a folder, stores it in the binding and re-checks it before every
// engine call; the engine forms it again when a round opens the folder and refuses the round on a
// mismatch. Both sides use this one header, so the text can never differ between them: the device
// number is read through the unsigned type of the platform's `dev_t` and widened to 64 bits (a
// 32-bit device number is never sign-extended), the inode number is unsigned 64-bit.
//
// Header only, standard library and POSIX only: it is shared by the engine and the app, which
// share no other code.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace vesk
