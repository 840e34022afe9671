/*
 * Turns a snapshot of sync activity into the texts of a status panel and keeps them fresh with a
 * polling loop. A turn reads the snapshot on the utility pool, hands it back to the application's
 * thread, updates the view and only then arms the timer for the next turn, so one loop has either
 * a read under way or a timer pending. Changing the binding or the syncing flag starts a new loop
 * under a higher generation number, and results of older generations are ignored. Formatting
 * depends on the sample, the syncing flag, the observation time, the version and the locale.
 */
#include "ActivityPanel.h"

#include <algorithm>
#include <mutex>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QThreadPool>
#include <QVariantMap>

#include <fmt/format.h>

#include "AppUpdateConfiguration.h"
#include "Views/UtilityWork.h"

namespace orvane {

namespace {

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Before the first attempt there is no meaningful total, so a waiting text replaces it. The speed
// is appended only during a round and only when the sample yields one for the observation time.
std::string traffic(const SyncActivity& s, std::uint64_t total, std::optional<std::uint64_t> rate, bool syncing,
                    double observed) {
    if (s.attempts == 0) return "等待读取";
    std::string text = SyncActivity::bytes(total);
    if (syncing)
        if (auto speed = s.speed(rate, observed)) text += " · " + *speed;
    return text;
}

// Guards paceTable, which each panel copies once in its constructor; a later setPace therefore
// leaves existing panels at their old pace.
std::mutex paceMutex;
ActivityPanelState::Pace paceTable;

}  // namespace

// Android has to be tested before Linux, because Qt defines Q_OS_LINUX on Android as well.
std::string platformName() {
#if defined(Q_OS_IOS)
    return "iOS";
#elif defined(Q_OS_ANDROID)
    return "Android";
#elif defined(Q_OS_MACOS)
    return "macOS";
#elif defined(Q_OS_WIN)
    return "Windows";
#elif defined(Q_OS_LINUX)
    return "Linux";
#else
    return QSysInfo::kernelType().toStdString();
#endif
}

PanelView PanelView::of(const SyncActivity& s, bool syncing, double observed, const std::string& version,
                        const QLocale& locale) {
    PanelView v;
    // Outside a round fileCount and fraction stay unset, which the getters turn into an empty
    // string and -1.
    if (!syncing) {
        v.progress = "等待文件改动";
    } else {
        v.progress = SyncActivity::phaseLabel(s.phase).value_or("正在核对文件");
        if (auto p = s.fileProgress()) {
            v.fileCount = fmt::format("{} {} / {} 个文件", s.phase == "download" ? "已落地" : "已处理上传", p->first,
                                      p->second);
            // 3 of 12 files give 0.25.
            v.fraction = static_cast<double>(p->first) / static_cast<double>(p->second);
        }
    }
    v.lastSuccess = s.last_success ? SyncActivity::localTime(*s.last_success, locale) : "尚无成功记录";
    v.uploaded = traffic(s, s.uploaded, s.upload_per_s, syncing, observed);
    v.downloaded = traffic(s, s.downloaded, s.download_per_s, syncing, observed);

    auto& rows = v.diagnostics;
    const auto row = [&rows](std::string label, std::string value) { rows.push_back({std::move(label), std::move(value)}); };
    // Hides a row both when the counter is absent from the snapshot and when it is zero.
    const auto nonzero = [](const std::optional<std::uint64_t>& n) { return n && *n != 0; };
    const auto bytes = SyncActivity::bytes;

    const double launch = std::chrono::duration<double>(ActivitySession::launch().time_since_epoch()).count();
    row("启动时间", SyncActivity::localTime(launch, locale));
    row("当前阶段", syncing ? SyncActivity::phaseLabel(s.phase).value_or("正在核对") : "等待下一轮");
    row("同步轮次", fmt::format("成功 {} · 失败 {}", s.successes, s.failures));
    // The min keeps the unsigned subtraction from wrapping if successes and failures exceed
    // attempts. With 10 attempts, 7 successes and 1 failure, 2 are unfinished: idle, both count as
    // interrupted; during a round one of them is the running round, leaving 1.
    const std::uint64_t unfinished = s.attempts - std::min(s.attempts, s.successes + s.failures);
    // The running round has not finished either; it is not an interruption.
    const std::uint64_t interrupted = syncing ? (unfinished > 0 ? unfinished - 1 : 0) : unfinished;
    if (interrupted > 0) row("曾中断", fmt::format("{} 次", interrupted));
    if (s.last_duration_ms) row("上一轮用时", fmt::format("{:.2f} 秒", static_cast<double>(*s.last_duration_ms) / 1000.0));
    if (s.last_uploaded && s.last_downloaded)
        row("上一轮正文", "↑ " + bytes(*s.last_uploaded) + " · ↓ " + bytes(*s.last_downloaded));
    // A failure without a recorded phase is looked up as an empty phase, and the general word for
    // syncing is used when that has no label.
    if (s.last_failure)
        row("最近失败", SyncActivity::localTime(*s.last_failure, locale) + " · " +
                            SyncActivity::phaseLabel(s.failure_phase.value_or("")).value_or("同步"));
    if (s.files && s.folders) row("最近扫描", fmt::format("{} 个文件 · {} 个子文件夹", *s.files, *s.folders));
    if (nonzero(s.catalog_retries)) row("云端目录变化后重新核对", fmt::format("{} 次", *s.catalog_retries));
    if (nonzero(s.priority_commits)) row("上传期间先同步名称", fmt::format("{} 批", *s.priority_commits));
    if (nonzero(s.incoming_during_upload)) row("上传期间核对云端新版本", fmt::format("{} 批", *s.incoming_during_upload));
    if (auto catalog = s.confirmedCatalog()) row("已校验的目录清单", *catalog);
    if (s.web_queue)
        if (auto queue = s.web_queue->description(locale)) row("网页目录最近回执", *queue);
    if (nonzero(s.moved_directories) && s.files_in_moved_directories)
        row("本机整夹移动",
            fmt::format("{} 次 · 随目录移动 {} 个文件", *s.moved_directories, *s.files_in_moved_directories));
    if (nonzero(s.reused_upload_scan_bytes)) row("重新核对时复用大文件摘要", bytes(*s.reused_upload_scan_bytes));
    if (nonzero(s.local_rechecks)) row("本地操作后重新核对", fmt::format("{} 次", *s.local_rechecks));
    // This row and the next test only for presence, so a recorded zero is shown, unlike the rows
    // that go through nonzero.
    if (s.retried_reads) row("下载断线重试", fmt::format("{} 次", *s.retried_reads));
    if (s.reused_prior_bytes) row("下载复用旧版正文", bytes(*s.reused_prior_bytes));
    if (s.last_local_check) {
        const auto& c = *s.last_local_check;
        row("最近核对读取正文", fmt::format("{} 个文件 · ", c.checked_files) + bytes(c.checked_bytes));
        row("最近复用校验结果", fmt::format("{} 个文件 · ", c.cached_files) + bytes(c.cached_bytes));
    }
    if (nonzero(s.local_aliases)) row("本机同名映射", fmt::format("{} 项 · 云端保留原名", *s.local_aliases));
    row("下载时本地复用", fmt::format("{} 个文件", s.reused));
    if (nonzero(s.pending_editors)) row("等待编辑器保存或关闭", fmt::format("{} 个文件", *s.pending_editors));
    if (nonzero(s.editor_full_checks))
        row("编辑期间的校验",
            fmt::format("完整 {} 次 · 复用 {} 次", *s.editor_full_checks, s.editor_reused_checks.value_or(0)));
    row("已保留冲突副本", fmt::format("{} 份", s.conflicts));
    row("客户端版本", version);
    return v;
}

// ---- the panel's state ----

void ActivityPanelState::setPace(Pace pace) {
    std::lock_guard lock(paceMutex);
    paceTable = pace;
}

// The first refreshView gives the text properties a value before any read has arrived. The loop
// itself waits for componentComplete.
ActivityPanelState::ActivityPanelState(QObject* parent) : QObject(parent), observed_(secondsNow()) {
    {
        std::lock_guard lock(paceMutex);
        pace_ = paceTable;
    }
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ActivityPanelState::turn);
    refreshView();
}

ActivityPanelState::~ActivityPanelState() = default;

// Until the component is complete the value is only stored. Afterwards the loop restarts, and the
// previous sample stays on display until the read for the new binding arrives.
void ActivityPanelState::setBinding(const QString& binding) {
    if (binding == binding_) return;
    binding_ = binding;
    emit bindingChanged();
    if (complete_) restart();
}

void ActivityPanelState::setSyncing(bool syncing) {
    if (syncing == syncing_) return;
    syncing_ = syncing;
    emit syncingChanged();
    // Redraws the sample already held, so the texts switch between running and idle without
    // waiting for the read that follows.
    refreshView();
    // The loop is keyed on `syncing`: a change reads at once instead of waiting out the old pace.
    if (complete_) restart();
}

// Does not restart the loop: the timer keeps ticking while inactive, and the next turn sees the
// new value. After reactivation the first read can thus come up to one pace later.
void ActivityPanelState::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    emit activeChanged();
}

// QML has assigned the initial properties by now, so they cause one first read together instead of
// one each.
void ActivityPanelState::componentComplete() {
    complete_ = true;
    restart();
}

// The generation is raised first so that a read still under way is ignored when it arrives, and
// the timer is stopped so that the old loop cannot tick beside the new one.
void ActivityPanelState::restart() {
    ++generation_;
    timer_.stop();
    turn();
}

void ActivityPanelState::turn() {
    // With nothing to read the loop idles on the timer instead of ending, since setActive relies
    // on a later turn.
    if (!active_ || binding_.isEmpty()) {
        schedule();
        return;
    }
    const std::uint64_t generation = generation_;
    const std::filesystem::path state = binding_.toStdString();
    // The pool thread works on copies and never touches the panel, which may be destroyed during
    // the read. The pointer is checked only in the queued call, and the application object is its
    // context because the panel may be gone by then.
    QPointer<ActivityPanelState> self(this);
    utilityPool().start([self, generation, state] {
        SyncActivity sample = SyncActivity::read(state, ActivitySession::id());
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;  // the app is going away
        QMetaObject::invokeMethod(
            app,
            [self, generation, sample = std::move(sample)]() mutable {
                if (self) self->arrived(generation, std::move(sample));
            },
            Qt::QueuedConnection);
    });
}

void ActivityPanelState::arrived(std::uint64_t generation, SyncActivity sample) {
    // A read of a loop that was restarted meanwhile is dropped; the new loop has read already.
    if (generation != generation_) return;
    ++reads_;
    emit readsChanged();
    if (!(sample == sample_)) sample_ = std::move(sample);
    // Moves on with each read during a round, even when the sample is unchanged, because the speed
    // text is computed from it. Once the round ends it keeps the last value.
    if (syncing_) observed_ = secondsNow();
    refreshView();
    schedule();
}

// Called after a read has arrived, so the pace is a pause between reads: a 300 ms read at a 1000
// ms pace starts about every 1300 ms.
void ActivityPanelState::schedule() {
    timer_.start(syncing_ ? pace_.syncing : pace_.idle);
}

void ActivityPanelState::refreshView() {
    PanelView view = PanelView::of(sample_, syncing_, observed_,
                                   AppUpdateConfiguration::installedLabel(AppUpdateConfiguration::mainBundleInfo()));
    // All displayed properties share viewChanged, so an equal view must stay silent or their QML
    // bindings would be evaluated again on each read.
    if (view == view_) return;
    view_ = std::move(view);
    emit viewChanged();
}

QString ActivityPanelState::progress() const { return QString::fromStdString(view_.progress); }
QString ActivityPanelState::fileCount() const { return QString::fromStdString(view_.fileCount.value_or("")); }
double ActivityPanelState::fraction() const { return view_.fraction.value_or(-1.0); }
QString ActivityPanelState::lastSuccess() const { return QString::fromStdString(view_.lastSuccess); }
QString ActivityPanelState::uploaded() const { return QString::fromStdString(view_.uploaded); }
QString ActivityPanelState::downloaded() const { return QString::fromStdString(view_.downloaded); }

QVariantList ActivityPanelState::diagnostics() const {
    QVariantList rows;
    for (const auto& r : view_.diagnostics)
        rows.push_back(QVariantMap{{"label", QString::fromStdString(r.label)}, {"value", QString::fromStdString(r.value)}});
    return rows;
}

// Built from the sample rather than the view, with the time of the call, so two calls on the same
// sample can differ.
QString ActivityPanelState::summary() const {
    const std::string version = AppUpdateConfiguration::installedLabel(AppUpdateConfiguration::mainBundleInfo());
    return QString::fromStdString(
        sample_.diagnosticText(platformName(), version, syncing_, std::chrono::system_clock::now()));
}

void ActivityPanelState::copySummary() const {
    // One plain-text item (UTF-8), replacing whatever the clipboard held.
    QGuiApplication::clipboard()->setText(summary());
}

}  // namespace orvane
