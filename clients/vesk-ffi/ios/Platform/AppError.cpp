/*
 * Builds errno errors and turns an error of any domain into one line of text for the log.
 */
#include "Platform/AppError.h"

#include <cstring>

namespace orvane {

AppError AppError::system(int err, const std::string& what) {
    return {Domain::system, FolderAccessError::access, err, what + ": " + std::strerror(err)};
}

std::string AppError::debug() const {
    switch (domain) {
        case Domain::folderAccess: {
            // Indexed by the enum's value, so the order must match `FolderAccessError`; a new case
            // needs its name here.
            static const char* names[] = {"access", "nonempty", "changed", "state", "cloud"};
            return std::string("folder access: ") + names[static_cast<int>(access)];
        }
        case Domain::keychain: return "keychain status " + std::to_string(code) + (detail.empty() ? "" : ": " + detail);
        case Domain::system: return "system error " + std::to_string(code) + ": " + detail;
        case Domain::decode: return "decode: " + detail;
        case Domain::engine: return "engine error " + std::to_string(code) + ": " + detail;
        case Domain::binding: return "binding: " + detail;
    }
    // Reached only when `domain` holds a value outside the enumerators.
    return detail;
}

}  // namespace orvane
