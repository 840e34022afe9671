// The status panel: its rows for a snapshot, the copied summary line by line, and the refresh rule
// on real snapshot files.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include "AppTesting.h"
#include "AppUpdateConfiguration.h"
#include "SyncActivity.h"
#include "Views/ActivityPanel.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Row = PanelView::Row;

// Keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty line. A stray
// newline at the end therefore shows up in the comparisons.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// Returns the first row with this label, or nullopt when there is none, so a test can tell an
// absent row from one with an empty value.
std::optional<std::string> rowValue(const PanelView& v, const std::string& label) {
    for (const Row& r : v.diagnostics)
        if (r.label == label) return r.value;
    return std::nullopt;
}

// A fixed clock reading: 1700000000 s after the epoch is 2023-11-14T22:13:20Z, the time in the
// expected second lines.
const auto at2023 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// These ten lines appear even when nothing is recorded. A counter that was never set shows a dash,
// unlike one set to 0: retried reads give "— 次" here but "0 次" in EveryCounter.
TEST(DiagnosticText, NothingRecorded) {
    SyncActivity empty;
    EXPECT_EQ(lines(empty.diagnosticText("Linux", "版本 1.0.0（构建 1）", false, at2023)),
              (std::vector<std::string>{
                  "Orvane · Linux · 版本 1.0.0（构建 1）",
                  "记录于 2023-11-14T22:13:20Z · 等待下次同步",
                  "上次成功 无记录 · 最近失败 无记录",
                  "本次启动上传 0 B · 下载 0 B",
                  "同步 0 次 · 成功 0 · 失败 0",
                  "最近扫描 — 个文件 · — 个子文件夹",
                  "本地复用 0 个文件 · 已保留冲突副本 0 份",
                  "下载断线重试 — 次",
                  "下载复用旧版正文 — B",
                  "本机同名映射 — 项",
              }));
    SyncActivity failed;
    // The phase and the running flag decide the second line together: "failed" with no round
    // running reports the last failure, a running upload is named, and a running "prepare" gets
    // the general wording.
    failed.phase = "failed";
    EXPECT_EQ(lines(failed.diagnosticText("Linux", "v", false, at2023))[1], "记录于 2023-11-14T22:13:20Z · 上次失败");
    failed.phase = "upload";
    EXPECT_EQ(lines(failed.diagnosticText("Linux", "v", true, at2023))[1], "记录于 2023-11-14T22:13:20Z · 上传变更");
    failed.phase = "prepare";
    EXPECT_EQ(lines(failed.diagnosticText("Linux", "v", true, at2023))[1], "记录于 2023-11-14T22:13:20Z · 同步中");

    // Times far outside any calendar (a snapshot may carry any number) still give a line.
    SyncActivity odd;
    // Seconds this large fit neither a calendar date nor a 64-bit integer, so converting them
    // unchecked would overflow. The summary must keep its ten lines and the panel its text.
    odd.last_success = 1e300;
    odd.last_failure = -1e300;
    EXPECT_EQ(lines(odd.diagnosticText("Linux", "v", false, at2023)).size(), 10u);
    EXPECT_FALSE(PanelView::of(odd, false, 0, "v").lastSuccess.empty());
}

TEST(DiagnosticText, EveryCounter) {
    SyncActivity s;
    s.attempts = 7, s.successes = 5, s.failures = 1, s.uploaded = 4096, s.downloaded = 1536;
    // The fraction is dropped: 1700000000.75 prints as 22:13:20. The failure lies 100 s after
    // 1700000000, hence 22:15:00.
    s.last_success = 1700000000.75, s.last_failure = 1700000100;
    s.files = 12, s.folders = 3, s.reused = 2, s.conflicts = 1;
    s.retried_reads = 0, s.reused_prior_bytes = 2048, s.local_aliases = 4, s.catalog_retries = 2;
    // The same 1536 bytes appear in two forms: the catalog line scales them (1536 / 1024 = 1.50
    // KiB), while the line for this launch's traffic prints the plain number, 1536 B.
    s.catalog_upload_pages = 1, s.catalog_upload_bytes = 1536, s.catalog_download_pages = 2,
    s.catalog_download_bytes = 100;
    s.priority_commits = 3, s.incoming_during_upload = 1, s.moved_directories = 2, s.files_in_moved_directories = 9;
    // Only the reused editor checks are set, not the full ones. The summary still prints the line,
    // with 0 full checks; the panel leaves out its row in that case, as the PanelView test shows.
    s.reused_upload_scan_bytes = 1048576, s.local_rechecks = 5, s.pending_editors = 1, s.editor_reused_checks = 4;
    // In order: files and bytes read for the check, then files and bytes whose earlier result was
    // reused. The last two expected lines show the pairs.
    s.last_local_check = SyncActivity::LocalCheck{10, 20480, 30, 40960};
    s.phase = "done";
    EXPECT_EQ(lines(s.diagnosticText("Linux", "v", false, at2023)),
              (std::vector<std::string>{
                  "Orvane · Linux · v",
                  "记录于 2023-11-14T22:13:20Z · 等待下次同步",
                  "上次成功 2023-11-14T22:13:20Z · 最近失败 2023-11-14T22:15:00Z",
                  "本次启动上传 4096 B · 下载 1536 B",
                  "同步 7 次 · 成功 5 · 失败 1",
                  "最近扫描 12 个文件 · 3 个子文件夹",
                  "本地复用 2 个文件 · 已保留冲突副本 1 份",
                  "下载断线重试 0 次",
                  "下载复用旧版正文 2048 B",
                  "本机同名映射 4 项",
                  "云端目录变化后重新核对 2 次",
                  "已校验的目录清单 ↑ 1 页 · 1.50 KiB\u3000↓ 2 页 · 100 B",
                  "上传期间先同步名称 3 批",
                  "上传期间核对云端新版本 1 批",
                  "本机整夹移动 2 次 · 随目录移动 9 个文件",
                  "重新核对时复用大文件摘要 1.00 MiB",
                  "本地操作后重新核对 5 次",
                  "等待编辑器保存或关闭 1 个文件",
                  "编辑期间完整校验 0 次 · 复用 4 次",
                  "最近核对读取正文 10 个文件 · 20480 B",
                  "最近复用校验结果 30 个文件 · 40960 B",
              }));
    // Zero counters stay out; the web queue's line has its own test with the reader.
    s.catalog_retries = 0, s.priority_commits = 0, s.editor_reused_checks = 0, s.moved_directories = 0;
    // Clearing moved_directories alone must drop its line, although files_in_moved_directories is
    // still 9.
    const auto text = s.diagnosticText("Linux", "v", false, at2023);
    for (const char* gone : {"云端目录变化后重新核对", "上传期间先同步名称", "编辑期间完整校验", "本机整夹移动"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST(PanelView, ProgressTrafficAndRows) {
    SyncActivity fresh;
    PanelView v = PanelView::of(fresh, false, 0, "版本 1.0.0（构建 1）");
    EXPECT_EQ(v.progress, "等待文件改动");
    EXPECT_FALSE(v.fileCount);
    EXPECT_FALSE(v.fraction);
    EXPECT_EQ(v.lastSuccess, "尚无成功记录");
    // With nothing recorded, traffic reads as waiting rather than "0 B", which would claim a
    // measurement.
    EXPECT_EQ(v.uploaded, "等待读取");
    EXPECT_EQ(v.downloaded, "等待读取");
    std::vector<std::string> labels;
    for (const Row& r : v.diagnostics) labels.push_back(r.label);
    // The whole list is compared, so both the order and the absence of further rows are checked.
    // Other rows join only when their values are recorded.
    EXPECT_EQ(labels, (std::vector<std::string>{"启动时间", "当前阶段", "同步轮次", "下载时本地复用", "已保留冲突副本",
                                                "客户端版本"}));
    EXPECT_EQ(rowValue(v, "当前阶段"), "等待下一轮");
    EXPECT_EQ(rowValue(v, "同步轮次"), "成功 0 · 失败 0");
    EXPECT_EQ(rowValue(v, "客户端版本"), "版本 1.0.0（构建 1）");

    SyncActivity down;
    down.attempts = 1, down.phase = "download", down.completed_files = 3, down.expected_files = 10;
    v = PanelView::of(down, true, 0, "v");
    EXPECT_EQ(v.progress, "接收云端变更");
    EXPECT_EQ(v.fileCount, "已落地 3 / 10 个文件");
    // 3 of 10 files is 0.3. The fallback of -1 turns a missing fraction into a failed comparison
    // instead of reading an empty optional.
    EXPECT_DOUBLE_EQ(v.fraction.value_or(-1), 0.3);
    EXPECT_EQ(rowValue(v, "当前阶段"), "接收云端变更");
    down.phase = "upload";
    EXPECT_EQ(PanelView::of(down, true, 0, "v").fileCount, "已处理上传 3 / 10 个文件");
    // The file numbers are still 3 and 10, yet this phase shows neither count nor fraction: the
    // phase decides whether they are displayed.
    down.phase = "check";
    v = PanelView::of(down, true, 0, "v");
    EXPECT_EQ(v.progress, "核对文件清单");
    EXPECT_FALSE(v.fileCount);
    EXPECT_FALSE(v.fraction);
    // The headline and the row word this phase differently, so both are checked.
    down.phase = "prepare";
    EXPECT_EQ(PanelView::of(down, true, 0, "v").progress, "正在核对文件");
    EXPECT_EQ(rowValue(PanelView::of(down, true, 0, "v"), "当前阶段"), "正在核对");

    SyncActivity up;
    // The sample is taken at 1000. At 1001 it is 1 s old and the speed shows, 2048 B/s as 2.00
    // KiB; at 1004 it is 4 s old and only the total remains. With no round running, even the 1 s
    // old sample gives no speed.
    up.attempts = 1, up.phase = "upload", up.uploaded = 4096, up.upload_per_s = 2048, up.sampled_at = 1000;
    EXPECT_EQ(PanelView::of(up, true, 1001, "v").uploaded, "4.00 KiB · 2.00 KiB/秒");
    EXPECT_EQ(PanelView::of(up, true, 1004, "v").uploaded, "4.00 KiB") << "a sample older than 3 s shows no speed";
    EXPECT_EQ(PanelView::of(up, false, 1001, "v").uploaded, "4.00 KiB");

    // Interrupted rounds: the running round does not count.
    SyncActivity r;
    // Interrupted rounds are the attempts with no outcome: 5 - 3 - 1 = 1. While a round runs, its
    // own attempt is taken off as well, leaving 0 and no row; with 6 attempts it is 1 again.
    r.attempts = 5, r.successes = 3, r.failures = 1;
    EXPECT_EQ(rowValue(PanelView::of(r, false, 0, "v"), "曾中断"), "1 次");
    EXPECT_FALSE(rowValue(PanelView::of(r, true, 0, "v"), "曾中断"));
    r.attempts = 6;
    EXPECT_EQ(rowValue(PanelView::of(r, true, 0, "v"), "曾中断"), "1 次");

    // Rows that need their counter, and the editor row that needs the full checks.
    SyncActivity c;
    // Zero is treated in two ways: retried reads and reused bytes show a row at 0 once they are
    // set, whereas local aliases and catalog retries at 0 show none.
    c.editor_reused_checks = 4, c.retried_reads = 0, c.reused_prior_bytes = 0, c.local_aliases = 0;
    c.last_duration_ms = 1234, c.last_uploaded = 1536, c.last_downloaded = 0, c.files = 4, c.folders = 1;
    c.last_failure = 1700000000, c.failure_phase = "upload", c.catalog_retries = 0;
    v = PanelView::of(c, false, 0, "v");
    EXPECT_FALSE(rowValue(v, "编辑期间的校验"));
    EXPECT_FALSE(rowValue(v, "本机同名映射"));
    EXPECT_FALSE(rowValue(v, "云端目录变化后重新核对"));
    EXPECT_EQ(rowValue(v, "下载断线重试"), "0 次");
    EXPECT_EQ(rowValue(v, "下载复用旧版正文"), "0 B");
    EXPECT_EQ(rowValue(v, "上一轮用时"), "1.23 秒");
    EXPECT_EQ(rowValue(v, "上一轮正文"), "↑ 1.50 KiB · ↓ 0 B");
    EXPECT_EQ(rowValue(v, "最近扫描"), "4 个文件 · 1 个子文件夹");
    // Only the ending is compared, so the test does not depend on how the time before it is
    // written.
    EXPECT_TRUE(rowValue(v, "最近失败").value_or("").ends_with(" · 上传变更"));
    // A failure without a recorded phase falls back to the general word for syncing.
    c.failure_phase.reset();
    EXPECT_TRUE(rowValue(PanelView::of(c, false, 0, "v"), "最近失败").value_or("").ends_with(" · 同步"));
    c.editor_full_checks = 2;
    EXPECT_EQ(rowValue(PanelView::of(c, false, 0, "v"), "编辑期间的校验"), "完整 2 次 · 复用 4 次");
}

class PanelRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        // The first value is the pace during a round, the second the idle one. Ten seconds is
        // longer than the 5 s that waitFor() allows, so an earlier second read cannot come from
        // the idle pace.
        ActivityPanelState::setPace({20ms, 10s});
        std::filesystem::create_directories(SyncActivity::directory(home.path()));
        writeSnapshot(1);
    }
    // The pace is static and shared by all panels, so the default is put back for the tests that
    // follow.
    void TearDown() override { ActivityPanelState::setPace({}); }

    // Attempts and successes get the same number, so a test can recognise which snapshot was read.
    // The file is written under another name and then renamed over the old one, so a concurrent
    // read never meets half-written JSON.
    void writeSnapshot(int attempts) {
        nlohmann::json j = {{"attempts", attempts}, {"successes", attempts}, {"failures", 0}, {"uploaded", 10},
                            {"downloaded", 0},      {"reused", 0},           {"conflicts", 0}, {"phase", "done"}};
        const auto file = SyncActivity::directory(home.path()) / (ActivitySession::id() + ".json");
        testing::writeFile(file.string() + ".tmp", j.dump());
        std::filesystem::rename(file.string() + ".tmp", file);
    }

    testing::TempHome home;
};

TEST_F(PanelRefresh, ReadsAtOnceThenAtThePaceOfRoundsAndOnlyWhileActive) {
    ActivityPanelState panel;
    panel.setBinding(QString::fromStdString(home.path().string()));
    QSignalSpy views(&panel, &ActivityPanelState::viewChanged);
    // Called by hand, as no QML engine creates this panel; the binding has to be set before it.
    panel.componentComplete();
    ASSERT_TRUE(testing::waitFor([&] { return panel.reads() == 1; }));
    EXPECT_EQ(panel.sample().attempts, 1u);
    EXPECT_EQ(panel.uploaded().toStdString(), "10 B");
    // Idle: the next read is 10 s away.
    testing::spin(300ms);
    // 300 ms would hold about 15 reads at the 20 ms pace, so a count still at 1 shows that the
    // idle pace applies.
    EXPECT_EQ(panel.reads(), 1);

    // A round starts: read at once, then at the round's pace; an unchanged snapshot redraws nothing.
    panel.setSyncing(true);
    ASSERT_TRUE(testing::waitFor([&] { return panel.reads() >= 4; }));
    // Cleared only after several reads, so changes caused by the start of the round are not
    // counted. The next three reads meet the same file and must signal nothing.
    views.clear();
    const int before = panel.reads();
    ASSERT_TRUE(testing::waitFor([&] { return panel.reads() >= before + 3; }));
    EXPECT_EQ(views.count(), 0);
    writeSnapshot(2);
    ASSERT_TRUE(testing::waitFor([&] { return panel.sample().attempts == 2; }));
    EXPECT_GE(views.count(), 1);

    // Not active: the loop turns on, but reads nothing.
    panel.setActive(false);
    // Gives a read already under way time to finish; otherwise it could raise the count after it
    // is noted below.
    testing::spin(60ms);
    const int inactive = panel.reads();
    writeSnapshot(3);
    testing::spin(300ms);
    EXPECT_EQ(panel.reads(), inactive);
    EXPECT_EQ(panel.sample().attempts, 2u);
    // The snapshot written during the pause has to be picked up now, so a pause delays an update
    // but does not lose it.
    panel.setActive(true);
    ASSERT_TRUE(testing::waitFor([&] { return panel.sample().attempts == 3; }));
}

TEST_F(PanelRefresh, CopiesTheSummaryAsPlainText) {
    ActivityPanelState panel;
    panel.setBinding(QString::fromStdString(home.path().string()));
    panel.componentComplete();
    ASSERT_TRUE(testing::waitFor([&] { return panel.reads() == 1; }));
    panel.copySummary();
    const auto copied = lines(QGuiApplication::clipboard()->text().toStdString());
    // At least ten, because recorded counters may add lines. The assertion also keeps the indexes
    // below in range.
    ASSERT_GE(copied.size(), 10u);
    // The expected line is built from the platform and version of the running build, so the test
    // holds wherever it runs.
    EXPECT_EQ(copied[0], "Orvane · " + platformName() + " · " +
                             AppUpdateConfiguration::installedLabel(AppUpdateConfiguration::mainBundleInfo()));
    EXPECT_EQ(copied[4], "同步 1 次 · 成功 1 · 失败 0");
}

}  // namespace
}  // namespace orvane
