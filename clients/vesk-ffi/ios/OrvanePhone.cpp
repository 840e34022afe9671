// The app's executable. Launched with "--background-task <identifier>" it serves one background
// processing task without a window and exits with its outcome (see AppEntry.h).
#include <cstdio>

#include <QCoreApplication>

#include "AppEntry.h"

int main(int argc, char** argv) {
    if (auto identifier = orvane::backgroundTaskLaunch(argc, argv)) {
        QCoreApplication app(argc, argv);
        return orvane::serveBackgroundTask(*identifier);
    }
    std::fprintf(stderr, "usage: %s --background-task <identifier>\n", argv[0]);
    return 2;
}
