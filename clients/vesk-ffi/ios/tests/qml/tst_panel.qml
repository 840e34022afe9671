// The status panel on real snapshot files: its rows, the refresh while a round runs, the
// diagnostics group and the copied summary.
import QtQuick
import QtTest
import Orvane
import OrvaneTest

TestCase {
    id: test
    name: "Panel"
    when: windowShown
    visible: true
    width: 400
    height: 800

    Component {
        id: panelComponent
        Item {
            width: 400
            height: 800
            property alias panel: panel
            property bool syncing: false
            property string binding: ""
            SyncActivityPanel {
                id: panel
                width: 380
                binding: parent.binding
                syncing: parent.syncing
            }
        }
    }

    function snapshot(fields) {
        const base = { attempts: 0, successes: 0, failures: 0, uploaded: 0, downloaded: 0,
                       reused: 0, conflicts: 0, phase: "idle" }
        for (const k in fields)
            base[k] = fields[k]
        return base
    }

    function labels(panel) {
        const out = []
        const rows = findChild(panel, "diagnostic-rows")
        for (let i = 0; i < rows.count; ++i)
            out.push(rows.itemAt(i).label)
        return out
    }

    function test_rows_and_refresh() {
        Harness.setPhase(ScenePhase.Active)
        const state = Harness.stateDirectory()
        const host = createTemporaryObject(panelComponent, test, { binding: state })
        const panel = host.panel
        // Before the first round: nothing recorded.
        compare(findChild(panel, "progress-message").text, "等待文件改动")
        compare(findChild(panel, "uploaded").value, "等待读取")
        compare(findChild(panel, "downloaded").value, "等待读取")
        compare(findChild(panel, "last-success").value, "尚无成功记录")

        // A round downloading 3 of 10 files.
        Harness.writeSnapshot(state, snapshot({ attempts: 1, phase: "download", completed_files: 3,
                                                expected_files: 10, downloaded: 1536 }))
        host.syncing = true
        tryCompare(findChild(panel, "progress-message"), "text", "接收云端变更")
        compare(findChild(panel, "progress-count").text, "已落地 3 / 10 个文件")
        compare(findChild(panel, "progress-bar").value, 0.3)
        compare(findChild(panel, "progress-bar").opacity, 1)
        compare(findChild(panel, "downloaded").value, "1.50 KiB")

        // Finished: the line waits again, the bar is gone.
        Harness.writeSnapshot(state, snapshot({ attempts: 1, successes: 1, phase: "done",
                                                downloaded: 1536, last_success: 1700000000 }))
        host.syncing = false
        tryCompare(findChild(panel, "progress-message"), "text", "等待文件改动")
        tryVerify(function() { return findChild(panel, "last-success").value !== "尚无成功记录" })
        compare(findChild(panel, "progress-bar").opacity, 0)
        verify(!findChild(panel, "progress-count").visible)

        // The diagnostics group, closed at first.
        verify(!findChild(panel, "diagnostics").visible)
        verify(!findChild(panel, "copy-diagnostics").visible)
        mouseClick(findChild(panel, "diagnostics-toggle"))
        verify(findChild(panel, "diagnostics").visible)
        compare(labels(panel), ["启动时间", "当前阶段", "同步轮次", "下载时本地复用", "已保留冲突副本", "客户端版本"])
        const rows = findChild(panel, "diagnostic-rows")
        compare(rows.itemAt(2).value, "成功 1 · 失败 0")
        compare(rows.itemAt(5).value, App.installedLabel)

        // Not active: the panel reads nothing.
        Harness.setPhase(ScenePhase.Background)
        wait(100)
        Harness.writeSnapshot(state, snapshot({ attempts: 2, successes: 2, phase: "done" }))
        wait(200)
        compare(rows.itemAt(2).value, "成功 1 · 失败 0")
        Harness.setPhase(ScenePhase.Active)
        tryVerify(function() { return rows.itemAt(2).value === "成功 2 · 失败 0" })
    }

    function test_rows_keep_label_and_value_12_apart_on_one_baseline() {
        const host = createTemporaryObject(panelComponent, test, { binding: Harness.stateDirectory() })
        for (const name of ["last-success", "uploaded", "downloaded"]) {
            const row = findChild(host.panel, name)
            const label = findChild(row, "row-label")
            const value = findChild(row, "row-value")
            compare(value.x - (label.x + label.width), 12, name)
            compare(value.y + value.baselineOffset, label.y + label.baselineOffset, name)
        }
    }

    function test_dates_follow_the_device_locale() {
        // The screens run as on a phone set to Chinese (LANG=zh_CN.UTF-8, see the test's setup).
        compare(Qt.locale().name, "zh_CN")
        Harness.setPhase(ScenePhase.Active)
        const state = Harness.stateDirectory()
        Harness.writeSnapshot(state, snapshot({ attempts: 1, successes: 1, phase: "done", last_success: 1700000000 }))
        const host = createTemporaryObject(panelComponent, test, { binding: state })
        const row = findChild(host.panel, "last-success")
        tryVerify(function() { return row.value !== "尚无成功记录" })
        // 2023-11-14 22:13:20 UTC, the day after in time zones east of UTC+1:47.
        verify(/^2023\/11\/1[45] \d{2}:\d{2}$/.test(row.value), row.value)
    }

    function test_copy() {
        Harness.setPhase(ScenePhase.Active)
        const state = Harness.stateDirectory()
        Harness.writeSnapshot(state, snapshot({ attempts: 3, successes: 2, failures: 1, phase: "failed",
                                                uploaded: 12, editor_reused_checks: 4 }))
        const host = createTemporaryObject(panelComponent, test, { binding: state })
        const panel = host.panel
        tryCompare(findChild(panel, "uploaded"), "value", "12 B")
        mouseClick(findChild(panel, "diagnostics-toggle"))
        // The panel's editor row needs full checks; the summary lists the reused ones anyway.
        verify(labels(panel).indexOf("编辑期间的校验") < 0)
        Harness.setClipboard("")
        const copy = findChild(panel, "copy-diagnostics")
        compare(copy.text, "复制诊断摘要")
        mouseClick(copy)
        compare(copy.text, "已复制诊断摘要")
        const lines = Harness.clipboard().split("\n")
        compare(lines[0], "Orvane · " + App.platform + " · " + App.installedLabel)
        verify(lines[1].endsWith(" · 上次失败"))
        compare(lines[3], "本次启动上传 12 B · 下载 0 B")
        compare(lines[4], "同步 3 次 · 成功 2 · 失败 1")
        compare(lines[10], "编辑期间完整校验 0 次 · 复用 4 次")
        compare(lines.length, 11)
        // Closing and opening the group again offers the copy afresh.
        mouseClick(findChild(panel, "diagnostics-toggle"))
        mouseClick(findChild(panel, "diagnostics-toggle"))
        compare(copy.text, "复制诊断摘要")
    }
}
