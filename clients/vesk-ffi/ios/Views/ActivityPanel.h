// The status panel of the bound folder: what it shows of one activity snapshot, and its state in
// the screen, which re-reads the snapshot of this launch every second while a round runs and every
// two seconds otherwise, only while the app is active.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QLocale>
#include <QObject>
#include <QQmlParserStatus>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "SyncActivity.h"

namespace orvane {

// Everything the panel shows, derived from a snapshot and the panel's inputs.
struct PanelView {
    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };

    // The progress line: its text, the optional file count at its end and the bar's fraction.
    std::string progress;
    std::optional<std::string> fileCount;
    std::optional<double> fraction;
    std::string lastSuccess;
    std::string uploaded;
    std::string downloaded;
    // The rows of the collapsible "诊断详情" group, in order.
    std::vector<Row> diagnostics;

    bool operator==(const PanelView&) const = default;

    // `observed` is the time (seconds since 1970) of the last read while a round ran, `version`
    // the app's version label.
    static PanelView of(const SyncActivity& sample, bool syncing, double observed, const std::string& version,
                        const QLocale& locale = QLocale::system());
};

// The name of the platform the app runs on, for the copied summary.
std::string platformName();

// The panel's own state in the screen: the last snapshot shown, the time of the last read during
// a round, and the refresh loop. Made by the panel's QML for each binding it shows.
class ActivityPanelState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Inputs: the binding's state directory, whether a round runs, whether the scene is active.
    Q_PROPERTY(QString binding READ binding WRITE setBinding NOTIFY bindingChanged)
    Q_PROPERTY(bool syncing READ syncing WRITE setSyncing NOTIFY syncingChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // What it shows; `fileCount` is empty and `fraction` negative when there is none.
    Q_PROPERTY(QString progress READ progress NOTIFY viewChanged)
    Q_PROPERTY(QString fileCount READ fileCount NOTIFY viewChanged)
    Q_PROPERTY(double fraction READ fraction NOTIFY viewChanged)
    Q_PROPERTY(QString lastSuccess READ lastSuccess NOTIFY viewChanged)
    Q_PROPERTY(QString uploaded READ uploaded NOTIFY viewChanged)
    Q_PROPERTY(QString downloaded READ downloaded NOTIFY viewChanged)
    // [{label, value}] of the diagnostics group.
    Q_PROPERTY(QVariantList diagnostics READ diagnostics NOTIFY viewChanged)
    // Snapshot reads made so far.
    Q_PROPERTY(int reads READ reads NOTIFY readsChanged)

public:
    explicit ActivityPanelState(QObject* parent = nullptr);
    ~ActivityPanelState() override;

    // The pace of the refresh loop, for every panel made afterwards (tests shorten it).
    struct Pace {
        std::chrono::milliseconds syncing{1000};
        std::chrono::milliseconds idle{2000};
    };
    static void setPace(Pace pace);

    QString binding() const { return binding_; }
    void setBinding(const QString& binding);
    bool syncing() const { return syncing_; }
    void setSyncing(bool syncing);
    bool active() const { return active_; }
    void setActive(bool active);

    QString progress() const;
    QString fileCount() const;
    double fraction() const;
    QString lastSuccess() const;
    QString uploaded() const;
    QString downloaded() const;
    QVariantList diagnostics() const;
    int reads() const { return reads_; }

    const SyncActivity& sample() const { return sample_; }
    // The summary of the current sample for the clipboard.
    Q_INVOKABLE QString summary() const;
    // Puts the summary on the clipboard as one plain-text item.
    Q_INVOKABLE void copySummary() const;

    void classBegin() override {}
    void componentComplete() override;

signals:
    void bindingChanged();
    void syncingChanged();
    void activeChanged();
    void viewChanged();
    void readsChanged();

private:
    void restart();
    void turn();
    void arrived(std::uint64_t generation, SyncActivity sample);
    void schedule();
    void refreshView();

    QString binding_;
    bool syncing_ = false;
    bool active_ = true;
    bool complete_ = false;
    SyncActivity sample_;
    double observed_;
    PanelView view_;
    Pace pace_;
    QTimer timer_;
    // Bumped whenever the loop restarts; a read of an older loop is dropped.
    std::uint64_t generation_ = 0;
    int reads_ = 0;
};

}  // namespace orvane
