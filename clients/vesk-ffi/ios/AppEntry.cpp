#include "AppEntry.h"

#include <cstdio>
#include <cstring>

#include <QCoreApplication>

#include "VeskSession.h"

namespace orvane {

std::optional<std::string> backgroundTaskLaunch(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--background-task") == 0) return std::string(argv[i + 1]);
    return std::nullopt;
}

int serveBackgroundTask(const std::string& identifier) {
    VeskSession& session = VeskSession::shared();
    session.registerBackgroundTask();
    auto task = session.services().scheduler->launch(identifier);
    int status = 2;
    if (!task) {
        std::fprintf(stderr, "Orvane: %s\n", task.error().debug().c_str());
    } else if (auto done = (*task)->completed()) {
        status = *done ? 0 : 1;
    } else {
        (*task)->onCompleted([](bool success) { QCoreApplication::exit(success ? 0 : 1); });
        status = QCoreApplication::exec();
    }
    // The controller goes while the application object still exists.
    VeskSession::install(nullptr);
    return status;
}

}  // namespace orvane
