/*
 * Works out the app's two base directories, either below a given home or from Qt's standard
 * locations.
 */
#include "Platform/AppContainer.h"

#include <cstdlib>

#include <QStandardPaths>

namespace orvane {

AppContainer AppContainer::underHome(const std::filesystem::path& home) {
    return AppContainer(home / "Documents", home / "Library" / "Application Support");
}

AppContainer AppContainer::current() {
    // An empty ORV_APP_HOME counts as unset.
    if (const char* home = std::getenv("ORV_APP_HOME"); home && *home) return underHome(home);
    auto first = [](QStandardPaths::StandardLocation kind) {
        const QStringList all = QStandardPaths::standardLocations(kind);
        // Qt lists the writable location first; with no location at all the path stays empty.
        return all.isEmpty() ? std::filesystem::path() : std::filesystem::path(all.first().toStdString());
    };
    return AppContainer(first(QStandardPaths::DocumentsLocation), first(QStandardPaths::AppDataLocation));
}

}  // namespace orvane
