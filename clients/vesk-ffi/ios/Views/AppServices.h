// What the screens use of the platform: the scene phase, the bundle information and the app's
// folders, opening an address outside the app, the shared network session, and the update check
// as a task of the about sheet.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "AppUpdateConfiguration.h"

class QQmlEngine;
class QJSEngine;

namespace orvane {

// Qt's own texts on the screens (the standard buttons of the folder picker and other dialogs) in
// the language of the system locale, from Qt's installed translations; the app's own texts are
// fixed Chinese. Installed once per process, after the application object exists; false when Qt
// has no translation for that language (its texts then stay English).
bool installQtTranslations();

// The scene's phase, from Qt's application state: active, inactive (nothing happens), or in the
// background (suspended or hidden). One per process; the app entry reports its changes, including
// the first, to the session controller, and the status panel reads only while it is active.
class ScenePhase : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Phase phase READ phase WRITE setPhase NOTIFY phaseChanged)
    Q_PROPERTY(bool active READ active NOTIFY phaseChanged)

public:
    enum class Phase { Background, Inactive, Active };
    Q_ENUM(Phase)

    static ScenePhase* instance();
    static ScenePhase* create(QQmlEngine*, QJSEngine*);

    Phase phase() const { return phase_; }
    bool active() const { return phase_ == Phase::Active; }
    // Tests set the phase; the application state sets it again when it next changes.
    void setPhase(Phase phase);

    static Phase of(Qt::ApplicationState state);

signals:
    void phaseChanged();

private:
    ScenePhase();
    Phase phase_ = Phase::Inactive;
};

// The app as the screens see it: its version label, the download page and the Documents folder
// (made when first asked for, so that the folder picker can start in it), and opening an address
// outside the app.
class AppEnvironment : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON
    Q_PROPERTY(QString installedLabel READ installedLabel CONSTANT)
    Q_PROPERTY(QUrl downloads READ downloads CONSTANT)
    Q_PROPERTY(QUrl documents READ documents CONSTANT)
    Q_PROPERTY(QString platform READ platform CONSTANT)

public:
    explicit AppEnvironment(QObject* parent = nullptr) : QObject(parent) {}

    QString installedLabel() const;
    QUrl downloads() const { return AppUpdateConfiguration::downloads(); }
    QUrl documents() const;
    QString platform() const;

    // Opens `url` outside the app (the system's browser).
    Q_INVOKABLE void openUrl(const QUrl& url) const;
    // Replaces how addresses are opened (tests record them instead).
    static void setUrlOpener(std::function<void(const QUrl&)> opener);
};

// The update check of the about sheet: `start` runs one check with the app's bundle information
// in a session of its own and reports `finished` once; `cancel`, a new `start` or the task's
// destruction drops a running check without a report.
class UpdateCheckTask : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    enum class Outcome { Available, Current, Unavailable };
    Q_ENUM(Outcome)

    explicit UpdateCheckTask(QObject* parent = nullptr);
    ~UpdateCheckTask() override;

    bool running() const { return session_ != nullptr; }
    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();

signals:
    void finished(orvane::UpdateCheckTask::Outcome outcome, const QString& version);
    void runningChanged();

private:
    std::unique_ptr<HttpSession> session_;
};

}  // namespace orvane
