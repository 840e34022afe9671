#include "Views/AppWindow.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "Views/UiDriver.h"

namespace orvane {

bool showAppWindow(QQmlApplicationEngine& engine, QObject* session, bool driven) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("session"), QVariant::fromValue(session)}});
    // Qt 6.4 loads a module's type by a small document that imports it.
    engine.loadData("import Orvane\nOrvanePhone {}\n", QUrl(QStringLiteral("qrc:/orvane-main.qml")));
    if (engine.rootObjects().isEmpty()) return false;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return false;
    // The window takes the focus at launch, as an app brought to the front does.
    window->requestActivate();
#ifdef ORV_ACCEPTANCE_HOOKS
    if (driven && qEnvironmentVariable("ORV_IOS_ACCEPTANCE") == QStringLiteral("1")) {
        new UiDriver(window, window);
    }
#else
    (void)driven;
#endif
    return true;
}

}  // namespace orvane
