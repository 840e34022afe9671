// The app's executable "Orvane": its one window over the session controller, with the handler of
// the background processing task registered at launch. Launched with "--background-task
// <identifier>" it serves one processing task without a window and exits with its outcome (see
// AppEntry.h); the option without an identifier is a usage error (exit status 2). With "--ui-driver" in acceptance mode the window is also driven from standard input
// (Views/UiDriver.h).
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include "AppEntry.h"
#include "VeskSession.h"
#include "Views/AppServices.h"
#include "Views/AppWindow.h"

int main(int argc, char** argv) {
    const auto task = orvane::backgroundTaskLaunch(argc, argv);
    if (!task) {
        std::fprintf(stderr, "%s\n", task.error().c_str());
        return 2;
    }
    if (*task) {
        QCoreApplication app(argc, argv);
        return orvane::serveBackgroundTask(**task);
    }
    bool driven = false;
    for (int i = 1; i < argc; ++i) driven = driven || std::strcmp(argv[i], "--ui-driver") == 0;

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Orvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
    orvane::installQtTranslations();
    int status = 1;
    {
        // The controller is made with the window's content; the handler of the processing task is
        // registered at launch.
        orvane::VeskSession& session = orvane::VeskSession::shared();
        session.registerBackgroundTask();
        QQmlApplicationEngine engine;
        if (orvane::showAppWindow(engine, &session, driven)) status = QGuiApplication::exec();
        else std::fprintf(stderr, "Orvane: the window could not be made\n");
    }
    // The controller goes while the application object still exists.
    orvane::VeskSession::install(nullptr);
    return status;
}
