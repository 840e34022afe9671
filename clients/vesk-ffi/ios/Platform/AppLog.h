// The app's log: Qt logging categories, with private arguments redacted.
//
// A format names each argument as "%{public}s" or "%{private}s". Public arguments are written as
// they are; private ones are written as "<private>", since the system log on this platform keeps
// whatever it is given. Engine texts, paths and anything that could carry account data are
// private.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <QLoggingCategory>

namespace orvane {

// The category of the folder sync messages, "FolderSync".
const QLoggingCategory& folderSyncLog();
// The category of the keychain's failures, "Keychain".
const QLoggingCategory& keychainLog();

// The line a format gives with these arguments, in order; a missing argument leaves its
// placeholder empty, extra arguments are ignored.
std::string redactedLine(std::string_view format, std::initializer_list<std::string_view> arguments);

// Writes the line at error level to `category`.
void logError(const QLoggingCategory& category, std::string_view format,
              std::initializer_list<std::string_view> arguments);

}  // namespace orvane
