// The screens under Qt Quick Test, offscreen: the QML files in qml/ drive the real module
// "Orvane" through the objectNames of its controls. `Harness` gives them the test service's
// download page under the app's default host, a recording URL opener, the clipboard and
// temporary state directories.
#include <cstdlib>
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QObject>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include "AppTesting.h"
#include "DownloadPageService.h"
#include "SyncActivity.h"
#include "Views/ActivityPanel.h"
#include "Views/AppServices.h"

Q_IMPORT_QML_PLUGIN(OrvanePlugin)

namespace orvane::testing {

class Harness : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList opened READ opened NOTIFY openedChanged)
public:
    Harness() {
        AppEnvironment::setUrlOpener([this](const QUrl& url) {
            opened_.push_back(url);
            emit openedChanged();
        });
        // The app's folders lie below a home of this run, never in the user's own.
        freshAppHome();
        // The panel's pace, shortened.
        ActivityPanelState::setPace({std::chrono::milliseconds(20), std::chrono::milliseconds(40)});
    }

    QVariantList opened() const { return opened_; }

    // The download page's release mark ("" leaves the mark out of the page).
    Q_INVOKABLE bool setRelease(const QString& release) {
        if (!pages_) pages_ = DownloadPageService::start();
        if (!pages_) return false;
        if (release.isEmpty()) pages_->setPage("<html><body>no release</body></html>");
        else pages_->setRelease(release.toStdString());
        return true;
    }
    Q_INVOKABLE QString clipboard() const { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE void setClipboard(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
    Q_INVOKABLE void setPhase(int phase) const { ScenePhase::instance()->setPhase(static_cast<ScenePhase::Phase>(phase)); }
    // A new app home (ORV_APP_HOME) without a Documents directory yet, removed at the end of the run.
    Q_INVOKABLE QString freshAppHome() {
        homes_.push_back(std::make_unique<TempHome>());
        ::setenv("ORV_APP_HOME", homes_.back()->path().c_str(), 1);
        return QString::fromStdString(homes_.back()->path().string());
    }
    Q_INVOKABLE bool isDirectory(const QString& path) const { return std::filesystem::is_directory(path.toStdString()); }
    // A new state directory, removed at the end of the run.
    Q_INVOKABLE QString stateDirectory() {
        homes_.push_back(std::make_unique<TempHome>());
        std::filesystem::create_directories(SyncActivity::directory(homes_.back()->path()));
        return QString::fromStdString(homes_.back()->path().string());
    }
    // Writes this launch's snapshot into a state directory.
    Q_INVOKABLE void writeSnapshot(const QString& state, const QVariantMap& snapshot) const {
        const auto file = SyncActivity::directory(state.toStdString()) / (ActivitySession::id() + ".json");
        writeFile(file.string() + ".tmp", QJsonDocument::fromVariant(snapshot).toJson().toStdString());
        std::filesystem::rename(file.string() + ".tmp", file);
    }

signals:
    void openedChanged();

private:
    std::unique_ptr<DownloadPageService> pages_;
    std::vector<std::unique_ptr<TempHome>> homes_;
    QVariantList opened_;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // Qt's own texts as the app has them.
        installQtTranslations();
        engine->addImportPath(QStringLiteral("qrc:/"));
        qmlRegisterSingletonInstance("OrvaneTest", 1, 0, "Harness", &harness_);
    }

private:
    Harness harness_;
};

}  // namespace orvane::testing

QUICK_TEST_MAIN_WITH_SETUP(screens, orvane::testing::Setup)

#include "screens_test.moc"
