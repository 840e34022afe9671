// The session controller end to end: the real controller, bindings and engine, the keychain in a
// Secret Service of this run (with_secret_service.sh), the loopback test service, and intervals
// shortened through the timing table. Rounds are not counted exactly: the engine's own landings
// reach the folder watch and may queue one more round.
#include <cstdlib>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "AppTesting.h"
#include "BuildSettings.h"
#include "Platform/SecretStore.h"
#include "SyncActivity.h"
#include "VeskSession.h"
#include "support/service_suite.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;
using testing::waitFor;
using testing::writeFile;

const std::string GENERIC = "同步暂未完成，网络恢复后会重试。";
const std::string MOVED = "同步文件夹已移走或无法访问。请恢复原位置或重新选择文件夹。";

class Session : public vesk::testing::LoopbackSuite {
protected:
    void SetUp() override {
        LoopbackSuite::SetUp();
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run through with_secret_service.sh";
        ASSERT_TRUE(service().control("config", {{"feedMaxWait", 1}}));
        ::setenv("ORV_IOS_ACCEPTANCE", "1", 1);
        ::setenv("ORV_IOS_TEST_SERVER", service().base_url().c_str(), 1);
        ASSERT_TRUE(vault.remove());
        timings.roundTimer = 1h;  // rounds here come from the triggers under test
        timings.debounce = 50ms;
        timings.openEditsInterval = 50ms;
        timings.feedSecond = 20ms;
        timings.backgroundTime = 1h;
        timings.processingTask = 1h;
    }
    void TearDown() override {
        session.reset();
        ::unsetenv("ORV_IOS_ACCEPTANCE");
        ::unsetenv("ORV_IOS_TEST_SERVER");
    }

    std::unique_ptr<VeskSession> open() {
        services = SessionServices::standard(container, timings);
        return std::make_unique<VeskSession>(services);
    }
    // Nothing under way, and no debounced change about to start a round.
    bool settled() {
        auto idle = [&] { return !session->busy() && !session->roundRunning(); };
        if (!waitFor(idle, 20s)) return false;
        testing::spin(4 * timings.debounce);
        return waitFor(idle, 20s);
    }
    // Signs in and binds the recommended folder while active; the first round has ended.
    void bound() {
        session = open();
        session->foreground();
        session->login(QString::fromStdString(service().user()), QString::fromStdString(service().password()));
        ASSERT_TRUE(settled());
        ASSERT_TRUE(session->account()) << session->message();
        session->choose();
        ASSERT_TRUE(settled());
        ASSERT_TRUE(session->folder()) << session->message();
    }
    fs::path folderPath() const { return *session->folder()->resolve(container); }
    bool serverHas(const std::string& path) const {
        auto revision = service().control_get("revision?channel=" + session->account()->channel);
        return revision && revision->dump().find("\"" + path + "\"") != std::string::npos;
    }
    std::vector<ProcessingRequest> pending() const {
        auto p = services.scheduler->pending();
        EXPECT_TRUE(p) << p.error().debug();
        return p.value_or(std::vector<ProcessingRequest>{});
    }
    // Holds the next listing of channels (the start of every round) for a while.
    void slowRounds() {
        fault({{"method", "GET"}, {"path", "/api/vesk/v1/channels"}, {"action", "delay"}, {"seconds", 1.5}, {"times", 1}});
    }

    KeychainStore keychain;
    PhoneVault vault{keychain};
    TempHome home;
    AppContainer container = home.container();
    SessionTimings timings;
    SessionServices services = SessionServices::standard(container, timings);
    std::unique_ptr<VeskSession> session;
};

TEST_F(Session, SignInBindsTheRecommendedFolderAndFollowsLocalAndRemoteChanges) {
    session = open();
    session->foreground();
    EXPECT_FALSE(session->account());

    // A wrong password: the fixed text, nothing stored.
    session->login(QString::fromStdString(service().user()), "wrong");
    EXPECT_TRUE(session->busy());
    session->login(QString::fromStdString(service().user()), "wrong");  // a second tap does nothing
    ASSERT_TRUE(settled());
    EXPECT_EQ(session->message(), "登录失败，请检查账号、密码和网络后重试。");
    EXPECT_FALSE(session->account());

    // Sign-in creates the personal channel and keeps the account, user name trimmed.
    ASSERT_TRUE(service().control("log/clear"));
    session->login(QString::fromStdString(" \t" + service().user() + "\n"), QString::fromStdString(service().password()));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(session->account()) << session->message();
    EXPECT_EQ(session->message(), "");
    EXPECT_EQ(session->account()->username, service().user());
    EXPECT_EQ(session->account()->server, service().base_url());
    EXPECT_EQ(requests("POST", "/api/vesk/v1/channels").size(), 1u);
    auto stored = vault.load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *session->account());
    EXPECT_FALSE(session->folder());
    EXPECT_FALSE(session->accountValue().toMap().contains("password"));

    // Binding the recommended folder starts watching, asks for background time later and runs the
    // first round.
    session->choose();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(session->folder()) << session->message();
    const fs::path folder = folderPath();
    EXPECT_EQ(folder, container.documents() / ("同步-" + service().user()));
    EXPECT_TRUE(fs::exists(PhoneFolder::bindingFile(container)));
    EXPECT_TRUE(fs::exists(session->folder()->state(container) / "anchor.db"));
    EXPECT_TRUE(session->watching());
    EXPECT_TRUE(session->presenter());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0], (ProcessingRequest{build::bundleIdentifier + std::string(".folder-sync"), true, false, {}}));
    SyncActivity first = SyncActivity::read(session->folder()->state(container), ActivitySession::id());
    EXPECT_GE(first.attempts, 1u);
    EXPECT_GE(first.successes, 1u);
    EXPECT_EQ(session->message(), "");

    // An edit syncs through the folder watch and the debounce.
    writeFile(folder / "hello.txt", "hello from the phone");
    EXPECT_TRUE(waitFor([&] { return serverHas("hello.txt"); }, 15s));

    // A change on the service arrives through the change feed (the round timer is an hour away).
    ASSERT_TRUE(settled());
    ASSERT_TRUE(service().control("files", {{"channel", session->account()->channel},
                                            {"files", {{{"path", "remote.txt"}, {"text", "from elsewhere"}}}}}));
    EXPECT_TRUE(waitFor([&] { return fs::exists(folder / "remote.txt"); }, 15s));
    EXPECT_EQ(testing::readFile(folder / "remote.txt"), "from elsewhere");
    bool longPoll = false;
    for (const auto& r : requests("GET", "/api/dav/"))
        longPoll |= r["query"].get<std::string>().starts_with("wait=20&cursor=");
    EXPECT_TRUE(longPoll);

    // A new controller (the next launch) restores both.
    ASSERT_TRUE(settled());
    const PhoneFolder binding = *session->folder();
    session = open();
    ASSERT_TRUE(session->account());
    ASSERT_TRUE(session->folder());
    EXPECT_EQ(*session->folder(), binding);
    EXPECT_FALSE(session->watching()) << "watching starts with the foreground";
}

TEST_F(Session, AFailedRoundShowsOneTextAndAReplacedFolderOffersReselection) {
    ASSERT_NO_FATAL_FAILURE(bound());
    ASSERT_TRUE(settled());
    testing::LogCapture log("FolderSync");
    fault({{"method", "*"}, {"path", "/api/vesk/v1/*"}, {"action", "status"}, {"status", 500},
           {"body", {{"error", "boom"}, {"detail", "secret engine words"}}}, {"times", -1}});
    session->requestSync();
    ASSERT_TRUE(settled());
    EXPECT_EQ(session->message(), GENERIC);
    const auto lines = log.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "同步失败：<private>");
    ASSERT_TRUE(service().control("faults/clear"));

    // The folder is replaced by another one at the same path.
    const fs::path folder = folderPath();
    session->background();  // no watch on the folder while it is swapped
    ASSERT_TRUE(settled());
    // (The old one goes last, so the new one cannot reuse its inode.)
    fs::rename(folder, home / "replaced");
    fs::create_directory(folder);
    fs::remove_all(home / "replaced");
    session->foreground();
    ASSERT_TRUE(settled());
    EXPECT_EQ(session->message(), MOVED);
    EXPECT_NE(session->message().find("重新选择"), std::string::npos);

    // Re-selection forgets the binding only.
    const fs::path state = session->folder()->state(container);
    session->reselect();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(session->folder());
    EXPECT_TRUE(session->account());
    EXPECT_EQ(session->message(), "");
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingFile(container)));
    EXPECT_TRUE(fs::exists(state / "anchor.db"));
    EXPECT_FALSE(session->watching());
}

TEST_F(Session, BackgroundTimeAndTheProcessingTask) {
    ASSERT_NO_FATAL_FAILURE(bound());
    ASSERT_TRUE(settled());
    ASSERT_TRUE(session->registerBackgroundTask());
    BackgroundTime& time = *services.backgroundTime;
    const std::string identifier = VeskSession::processingTaskIdentifier();
    ASSERT_TRUE(services.scheduler->cancelAll());

    // Leaving the foreground submits the request, holds background time and runs a round; the time
    // ends with the round.
    session->background();
    EXPECT_FALSE(session->watching());
    EXPECT_EQ(time.held(), std::vector<std::string>{"完成文件夹同步"});
    EXPECT_TRUE(session->syncing());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_TRUE(pending()[0].requiresNetworkConnectivity);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(time.held().empty());
    EXPECT_EQ(session->message(), "");

    // The end of the background time cancels the round.
    session->foreground();
    ASSERT_TRUE(settled());
    slowRounds();
    bool outcome = true;
    QObject::connect(session.get(), &VeskSession::roundEnded, [&](bool ok) { outcome = ok; });
    session->background();
    ASSERT_EQ(time.heldIdentifiers().size(), 1u);
    time.expire(time.heldIdentifiers()[0]);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(time.held().empty());
    EXPECT_EQ(session->message(), GENERIC);

    // A processing task runs a round, submits the next request and completes with the outcome.
    auto task = services.scheduler->launch(identifier);
    ASSERT_TRUE(task) << task.error().debug();
    EXPECT_EQ(session->backgroundRun(), *task);
    ASSERT_EQ(pending().size(), 1u) << "the next request is submitted at once";
    ASSERT_TRUE(settled());
    EXPECT_EQ((*task)->completed(), std::optional<bool>(true));
    EXPECT_FALSE(session->backgroundRun());

    // Its expiry cancels the round and reports failure once.
    slowRounds();
    auto expiring = services.scheduler->launch(identifier);
    ASSERT_TRUE(expiring);
    (*expiring)->expire();
    ASSERT_TRUE(settled());
    EXPECT_EQ((*expiring)->completed(), std::optional<bool>(false));
    EXPECT_EQ((*expiring)->reports(), 1);
    EXPECT_FALSE(services.scheduler->launch("net.example.other"));

    // The launch mode of the app's executable serves the task in a process of its own.
    session.reset();
    ASSERT_TRUE(service().control("log/clear"));
    auto run = [&] {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORV_APP_HOME", QString::fromStdString(home.path().string()));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(ORV_PHONE_EXECUTABLE, {"--background-task", QString::fromStdString(identifier)});
        EXPECT_TRUE(app.waitForFinished(60000));
        return app.exitCode();
    };
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(requests("GET", "/api/vesk/v1/channels").empty()) << "the task ran a round";
    ASSERT_EQ(pending().size(), 1u) << "and submitted the next request";
    ASSERT_TRUE(services.scheduler->cancelAll());
    EXPECT_EQ(run(), 2) << "nothing to serve without a submitted request";
}

TEST_F(Session, SignOutDuringARoundClearsTheAccountAndTheBinding) {
    ASSERT_NO_FATAL_FAILURE(bound());
    ASSERT_TRUE(settled());
    const fs::path state = session->folder()->state(container);
    ASSERT_EQ(pending().size(), 1u);

    slowRounds();
    session->requestSync();
    ASSERT_TRUE(session->roundRunning());
    session->logout();
    EXPECT_TRUE(session->busy());
    session->logout();  // returns at once while busy
    ASSERT_TRUE(settled());
    EXPECT_FALSE(session->account());
    EXPECT_FALSE(session->folder());
    EXPECT_EQ(session->message(), "") << "the cancelled round shows nothing while signing out";
    auto stored = vault.load();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingFile(container)));
    EXPECT_TRUE(fs::exists(state / "anchor.db")) << "the engine's state stays";
    EXPECT_TRUE(pending().empty()) << "the background request is cancelled";
    EXPECT_FALSE(session->watching());

    // Leaving the foreground now schedules nothing.
    session->background();
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(services.backgroundTime->held().empty());
}

}  // namespace
}  // namespace orvane
