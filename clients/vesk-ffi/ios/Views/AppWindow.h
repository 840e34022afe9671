// The app's window: the root QML object `OrvanePhone` of the module "Orvane" over the session
// controller, in a QGuiApplication that already exists.
#pragma once

#include <QObject>

class QQmlApplicationEngine;

namespace orvane {

// Loads the window over `session` into `engine` (which must outlive it); false when it failed.
// In acceptance mode, with the acceptance hooks built in and `driven`, the window is also driven
// from standard input (UiDriver.h).
bool showAppWindow(QQmlApplicationEngine& engine, QObject* session, bool driven);

}  // namespace orvane
