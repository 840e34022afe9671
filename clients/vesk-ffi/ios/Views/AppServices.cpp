/*
 * Connects the screens to the platform: Qt's translations, the application state as a scene phase,
 * the documents folder, opening of addresses and the update check. The phase object and the
 * address opener are shared by the whole process, while each update check task owns the session of
 * its running check. That session also serves as the running flag, so starting, finishing and
 * cancelling all work by setting or clearing it.
 */
#include "Views/AppServices.h"

#include <mutex>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>
#include <QTranslator>

#include "Platform/AppContainer.h"
#include "Views/ActivityPanel.h"

namespace orvane {

bool installQtTranslations() {
    // The static runs the installation once and keeps its result, so a failed first call is not
    // retried.
    static const bool installed = [] {
        // Installing does not transfer ownership, so the application object is the parent that
        // keeps the translator alive.
        auto* translator = new QTranslator(QCoreApplication::instance());
        // "qt" names the catalogue that pulls in those of Qt's modules (qtbase, qtdeclarative, ...).
        if (!translator->load(QLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            delete translator;
            return false;
        }
        return QCoreApplication::installTranslator(translator);
    }();
    return installed;
}

// ---- the scene phase ----

ScenePhase::ScenePhase() {
    // Without a GUI application the phase stays Inactive and nothing is connected. The instance is
    // made only once, so the application object must exist before its first use.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        phase_ = of(QGuiApplication::applicationState());
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { setPhase(of(state)); });
    }
}

ScenePhase* ScenePhase::instance() {
    static ScenePhase* phase = [] {
        auto* p = new ScenePhase();
        // Without this the QML engine could take ownership of the singleton and delete it, though
        // C++ code holds the same pointer.
        QQmlEngine::setObjectOwnership(p, QQmlEngine::CppOwnership);
        return p;
    }();
    return phase;
}

ScenePhase* ScenePhase::create(QQmlEngine*, QJSEngine*) { return instance(); }

// Suspended and hidden both map to Background, so moving between them emits nothing.
void ScenePhase::setPhase(Phase phase) {
    if (phase == phase_) return;
    phase_ = phase;
    emit phaseChanged();
}

ScenePhase::Phase ScenePhase::of(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        return Phase::Active;
    case Qt::ApplicationInactive:
        return Phase::Inactive;
    case Qt::ApplicationSuspended:
    case Qt::ApplicationHidden:
        return Phase::Background;
    }
    // Reached only for a value outside the four enumerators.
    return Phase::Inactive;
}

// ---- the app ----

namespace {
// Guards the function returned by opener(); callers take the lock before touching it.
std::mutex openerMutex;
std::function<void(const QUrl&)>& opener() {
    static std::function<void(const QUrl&)> f = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return f;
}
}  // namespace

QString AppEnvironment::installedLabel() const {
    return QString::fromStdString(AppUpdateConfiguration::installedLabel(AppUpdateConfiguration::mainBundleInfo()));
}

QUrl AppEnvironment::documents() const {
    const std::filesystem::path documents = AppContainer::current().documents();
    // On a first run it does not exist yet; the folder picker starts there all the same.
    std::error_code ec;
    // The error code overload does not throw, and the address is returned even if the folder could
    // not be made.
    std::filesystem::create_directories(documents, ec);
    return QUrl::fromLocalFile(QString::fromStdString(documents.string()));
}

QString AppEnvironment::platform() const { return QString::fromStdString(platformName()); }

void AppEnvironment::openUrl(const QUrl& url) const {
    std::function<void(const QUrl&)> open;
    {
        // Copies the function under the lock and calls it after release, so an opener may itself
        // call setUrlOpener without deadlocking on the non-recursive mutex.
        std::lock_guard lock(openerMutex);
        open = opener();
    }
    open(url);
}

void AppEnvironment::setUrlOpener(std::function<void(const QUrl&)> f) {
    std::lock_guard lock(openerMutex);
    opener() = std::move(f);
}

// ---- the update check task ----

UpdateCheckTask::UpdateCheckTask(QObject* parent) : QObject(parent) {}

UpdateCheckTask::~UpdateCheckTask() = default;

// Assigning session_ destroys the session of a check still running. The callback moves session_
// out before it emits anything, so running() is already false in handlers of finished, and one
// that calls start again does not destroy the session whose callback is still on the stack.
void UpdateCheckTask::start() {
    session_ = AppUpdateConfiguration::makeSession();
    AppUpdateConfiguration::check(AppUpdateConfiguration::mainBundleInfo(), *session_,
                                  [this](AppUpdateConfiguration::Result result) {
                                      // The session ends here; it goes once this call has returned.
                                      QMetaObject::invokeMethod(
                                          this, [done = std::shared_ptr<HttpSession>(std::move(session_))] {},
                                          Qt::QueuedConnection);
                                      emit runningChanged();
                                      // Any kind other than available or current is reported as
                                      // Unavailable.
                                      Outcome outcome = Outcome::Unavailable;
                                      if (result.kind == AppUpdateConfiguration::Result::Kind::available)
                                          outcome = Outcome::Available;
                                      else if (result.kind == AppUpdateConfiguration::Result::Kind::current)
                                          outcome = Outcome::Current;
                                      emit finished(outcome, QString::fromStdString(result.version));
                                  });
    emit runningChanged();
}

void UpdateCheckTask::cancel() {
    // After a check has finished session_ is already null, so a late cancel emits nothing.
    if (!session_) return;
    session_.reset();
    emit runningChanged();
}

}  // namespace orvane
