/*
 * Provides the log categories and writes error lines whose private arguments are masked before Qt
 * receives them.
 */
#include "Platform/AppLog.h"

#include <QMessageLogger>
#include <QString>

namespace orvane {

const QLoggingCategory& folderSyncLog() {
    static const QLoggingCategory category("FolderSync");
    return category;
}

const QLoggingCategory& keychainLog() {
    static const QLoggingCategory category("Keychain");
    return category;
}

std::string redactedLine(std::string_view format, std::initializer_list<std::string_view> arguments) {
    // Only these two exact spellings are placeholders; any other percent sequence is copied as
    // plain text.
    static constexpr std::string_view PUBLIC = "%{public}s";
    static constexpr std::string_view PRIVATE = "%{private}s";
    std::string out;
    auto next = arguments.begin();
    for (std::size_t i = 0; i < format.size();) {
        const std::string_view rest = format.substr(i);
        if (rest.starts_with(PUBLIC) || rest.starts_with(PRIVATE)) {
            const bool isPublic = rest.starts_with(PUBLIC);
            if (next != arguments.end()) {
                // The argument goes straight to the output and is not scanned again, so a
                // placeholder inside it stays text. "%{public}s: %{private}s" with "sync" and "/a"
                // gives "sync: <private>".
                if (isPublic) out += *next;
                else out += "<private>";
                ++next;
            }
            i += isPublic ? PUBLIC.size() : PRIVATE.size();
        } else {
            out += format[i++];
        }
    }
    return out;
}

void logError(const QLoggingCategory& category, std::string_view format,
              std::initializer_list<std::string_view> arguments) {
    // Skips building the line when the category's critical level is off.
    if (!category.isCriticalEnabled()) return;
    const QString line = QString::fromStdString(redactedLine(format, arguments));
    // The line is passed as an argument, not as the format, so percent signs in it are harmless.
    QMessageLogger(nullptr, 0, nullptr, category.categoryName()).critical("%s", qUtf8Printable(line));
}

}  // namespace orvane
