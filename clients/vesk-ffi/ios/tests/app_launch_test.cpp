// The app's executable end to end, offscreen, in acceptance mode against the loopback test
// service: signed in and bound through its screen (driven by objectName from standard input), it
// uploads an edit and receives a change made elsewhere. Runs with a Secret Service of its own
// (with_secret_service.sh).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "AppTesting.h"
#include "support/test_service.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the built app as a child process, steers it with text lines on standard input, and judges
// it from three sides: the driver's one-line replies, the files in the app's home, and what the
// service holds. The fixture brings the service up first, because the app gets the address through
// its environment, and consumes the "ready" line so that each later reply belongs to the command
// just sent. The first test's steps build on one another, from sign-in to a clean quit. The second
// test needs no service and checks how the process ends on a bad command line.
class AppLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run through with_secret_service.sh";
        auto started = vesk::testing::TestService::start();
        ASSERT_TRUE(started);
        service = std::move(*started);
        ASSERT_TRUE(service->set_config({{"feedMaxWait", 1}}));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ORV_IOS_ACCEPTANCE", "1");
        env.insert("ORV_IOS_TEST_SERVER", QString::fromStdString(service->base_url()));
        env.insert("ORV_APP_HOME", QString::fromStdString(home.path().string()));
        app.setProcessEnvironment(env);
        // Only standard error goes through to the test's own output. Standard output stays with
        // this QProcess, because the driver's replies arrive there and reply() reads them.
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(ORV_APP_EXECUTABLE), {"--ui-driver"});
        ASSERT_TRUE(app.waitForStarted(10000));
        ASSERT_EQ(reply(), "ready");
    }
    void TearDown() override {
        // After a test that drove "quit" and saw the process end there is nothing left to do. One
        // that stopped halfway still has a running child, which gets 10 s to leave by itself
        // before it is killed.
        if (app.state() != QProcess::NotRunning) {
            app.write("quit\n");
            if (!app.waitForFinished(10000)) app.kill();
        }
    }

    std::string reply() {
        // The loop is needed because new data may hold only part of a line. The 40 s limit counts
        // for each wait, not for the whole reply; when it passes, or the process has ended, the
        // returned text equals neither "ready" nor "ok", so the caller fails.
        while (!app.canReadLine())
            if (!app.waitForReadyRead(40000)) return "(no reply)";
        return app.readLine().trimmed().toStdString();
    }
    void drive(const std::string& command) {
        app.write((command + "\n").c_str());
        const std::string answer = reply();
        if (answer == "ok") return;
        // Asked before FAIL so that the failure also tells what the app shows on its screen; the
        // reply() at the end of the stream reads the answer to this command, not to the failed
        // one.
        app.write("read error\n");
        FAIL() << command << ": " << answer << "; the message line: " << reply();
    }
    std::string channel() {
        auto state = service->control_get("state");
        // An empty string stands both for a failed query and for a service that has no channel
        // yet. serverHas() looks the channel up on each call, so one created in the meantime is
        // found.
        return state && !(*state)["channels"].empty() ? (*state)["channels"][0]["id"].get<std::string>() : "";
    }
    bool serverHas(const std::string& path) {
        auto rev = service->control_get("revision?channel=" + channel());
        // A failed query counts as "not there", which lets waitFor simply ask again.
        if (!rev) return false;
        for (const auto& e : (*rev)["entries"])
            if (e["path"] == path) return true;
        return false;
    }

    testing::TempHome home;
    std::unique_ptr<vesk::testing::TestService> service;
    QProcess app;
};

TEST_F(AppLaunch, SignsInBindsAndSyncsBothWays) {
    drive("type username " + service->user());
    drive("type password " + service->password());
    drive("click login");
    drive("wait recommended-folder 使用「我的 iPhone」里的Orvane文件夹");
    drive("click recommended-folder");
    drive("wait sync-status 等待下次同步");
    // The default folder drops some characters of the user name (a dot or a space, for example),
    // so this path holds as long as the test user's name consists of characters that are kept.
    const fs::path folder = home / "Documents" / ("同步-" + service->user());
    ASSERT_TRUE(fs::is_directory(folder));

    testing::writeFile(folder / "hello.txt", "hello\n");
    EXPECT_TRUE(testing::waitFor([&] { return serverHas("hello.txt"); }, 30s));

    // The file is put into the service directly and nothing local changes, so it can reach the
    // folder only if the app fetches it.
    ASSERT_TRUE(service->control("files", {{"channel", channel()},
                                           {"files", {{{"path", "remote.txt"}, {"text", "from elsewhere\n"}}}}}));
    EXPECT_TRUE(testing::waitFor([&] { return fs::exists(folder / "remote.txt"); }, 30s));

    // The open diagnostics reach below the window: the copy button is scrolled into the window,
    // as a user scrolls to it, before it is pressed (the driver presses only what is on screen).
    drive("click diagnostics-toggle");
    drive("click copy-diagnostics");
    drive("wait copy-diagnostics 已复制诊断摘要");
    // Driven here and not left to TearDown, because the exit code is part of what is tested;
    // TearDown then finds the process ended.
    drive("quit");
    EXPECT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitCode(), 0);
}

// The option as the last argument and the option followed by an empty one must end alike: exit
// code 2, one line on standard error that names the option, and nothing on standard output.
TEST(AppUsage, ABackgroundTaskWithoutItsIdentifierIsAUsageError) {
    testing::TempHome home;
    for (QStringList arguments : {QStringList{"--background-task"}, QStringList{"--background-task", ""}}) {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ORV_APP_HOME", QString::fromStdString(home.path().string()));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(ORV_APP_EXECUTABLE), arguments);
        ASSERT_TRUE(app.waitForStarted(10000));
        // An app that goes on running is the very failure looked for, so the wait has a limit, and
        // the child is killed and waited for before FAIL leaves the test.
        if (!app.waitForFinished(20000)) {
            app.kill();
            app.waitForFinished();
            FAIL() << arguments.join(' ').toStdString() << ": the app kept running (its window opened)";
        }
        // Checked along with the code because an exit code means something only after a normal
        // exit, not after a crash.
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 2);
        const QString err = QString::fromUtf8(app.readAllStandardError());
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.contains("--background-task")) << err.toStdString();
        EXPECT_TRUE(app.readAllStandardOutput().isEmpty());
    }
}

}  // namespace
}  // namespace orvane
