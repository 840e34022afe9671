// The app's container: its Documents directory (the folder the system's file browser shows) and
// its Application Support directory (binding file, engine state, coordination locks).
//
// With the environment variable ORV_APP_HOME set, both lie under that directory ("Documents" and
// "Library/Application Support"), as tests and demos want; otherwise they are the user's
// Documents directory and the app's data directory from QStandardPaths. Nothing is created here.
#pragma once

#include <filesystem>

namespace orvane {

class AppContainer {
public:
    AppContainer(std::filesystem::path documents, std::filesystem::path applicationSupport)
        : documents_(std::move(documents)), support_(std::move(applicationSupport)) {}

    // The container as the running app sees it (ORV_APP_HOME or QStandardPaths).
    static AppContainer current();
    // The layout below one home directory.
    static AppContainer underHome(const std::filesystem::path& home);

    const std::filesystem::path& documents() const { return documents_; }
    const std::filesystem::path& applicationSupport() const { return support_; }
    // Lock files of the file coordination, one per coordinated folder.
    std::filesystem::path coordinationDirectory() const { return support_ / "Coordination"; }

private:
    std::filesystem::path documents_;
    std::filesystem::path support_;
};

}  // namespace orvane
