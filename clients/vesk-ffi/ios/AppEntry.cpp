/*
 * Picks a background launch out of the arguments and serves it without a window. The status starts
 * as 2 and changes only once a task has been launched and has reported its result.
 */
#include "AppEntry.h"

#include <cstdio>
#include <cstring>

#include <QCoreApplication>

#include "VeskSession.h"

namespace orvane {

std::expected<std::optional<std::string>, std::string> backgroundTaskLaunch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--background-task") != 0) continue;
        // The end check comes first because argv[argc] is a null pointer.
        if (i + 1 == argc || argv[i + 1][0] == '\0')
            return std::unexpected(std::string("Orvane: --background-task needs the identifier of a processing task"));
        return std::optional<std::string>(argv[i + 1]);
    }
    return std::optional<std::string>();
}

int serveBackgroundTask(const std::string& identifier) {
    VeskSession& session = VeskSession::shared();
    session.registerBackgroundTask();
    auto task = session.services().scheduler->launch(identifier);
    int status = 2;
    if (!task) {
        std::fprintf(stderr, "Orvane: %s\n", task.error().debug().c_str());
    } else if (auto done = (*task)->completed()) {
        // A task finished by the time launch returns is answered here, since
        // QCoreApplication::exit has no effect before the event loop runs.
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
