// The change-feed poll: its wait rules as a table, and the poll itself against the loopback test
// service. Also the controller's fixed texts and the QML module that publishes it.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include "AppTesting.h"
#include "BuildSettings.h"
#include "ChangeFeed.h"
#include "FakeSecretStore.h"
#include "ServerEndpoint.h"
#include "VeskSession.h"
#include "support/service_suite.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Kind = FeedStep::Kind;
using testing::waitFor;

// Pins down when the poll waits, goes on or ends, first for single replies and then over the
// network. The table hands built replies to feed::assess; the Feed fixture runs a real ChangeFeed
// and reads queries, headers and times from the service's request log. Two environment variables
// make the service the acceptance server. They belong to the whole process, so a test that changes
// them has to put them back or clear them. The remaining tests cover the choice of endpoint, the
// error texts, and what a session restores at its start and shows to QML.
const std::string CURSOR = "0123456789abcdef0123456789abcdef";

// Without retryAfter the header is left out altogether, so an absent header (the plain 503 row)
// and an empty one (the 599 row) are two different inputs.
HttpResult reply(int status, std::string body = {}, std::optional<std::string> retryAfter = std::nullopt) {
    HttpResult r;
    r.status = status;
    r.body = QByteArray::fromStdString(body);
    if (retryAfter) r.headers["retry-after"] = *retryAfter;
    return r;
}

// An expected step reads kind, seconds, cursor. Whole numbers in Retry-After are brought into 1 to
// 60: 120 gives 60, -5 gives 1, +7 gives 7. Text that is no whole number, such as "5s", "+-5" or a
// date, or one too large for 64 bits, counts as absent and gives 4. Transport failures, 408, 429
// and the 5xx rows are retried, while 307, 401, 404 and 600 end the poll.
TEST(FeedRules, WaitsAndEndsAsTheRepliesSay) {
    HttpResult transport;
    transport.transportFailure = true;
    HttpResult cut = reply(200, "{\"cursor\":\"" + CURSOR + "\"}");
    // The body is a complete good reply, so the flag alone must end the poll in this row.
    cut.oversized = true;
    const std::string good = "{\"cursor\":\"" + CURSOR + "\"}";
    // In a 200 reply the body's retryAfter falls back to 1, not 4: 2.5 and the text "5" both give
    // 1, while 600 is cut to 60. The padded rows stay valid JSON, so length alone parts 1024 bytes
    // (good) from 1025 (end). Text that is not JSON, or a bare number, is retried; an array, or an
    // object without a usable cursor, ends the poll. A usable cursor has 32 lower-case hex digits,
    // and substr(1) leaves 31.
    struct Row {
        const char* what;
        HttpResult reply;
        FeedStep step;
    } rows[] = {
        {"transport failure", transport, {Kind::retry, 4, {}}},
        {"503 without Retry-After", reply(503), {Kind::retry, 4, {}}},
        {"503 Retry-After 120", reply(503, "", "120"), {Kind::retry, 60, {}}},
        {"503 Retry-After 0", reply(503, "", "0"), {Kind::retry, 1, {}}},
        {"503 Retry-After -5", reply(503, "", "-5"), {Kind::retry, 1, {}}},
        {"429 Retry-After +7", reply(429, "", "+7"), {Kind::retry, 7, {}}},
        {"408 Retry-After 12", reply(408, "", "12"), {Kind::retry, 12, {}}},
        {"500 Retry-After a date", reply(500, "", "Wed, 21 Oct 2026 07:28:00 GMT"), {Kind::retry, 4, {}}},
        {"599 Retry-After empty", reply(599, "", ""), {Kind::retry, 4, {}}},
        {"502 Retry-After 5s", reply(502, "", "5s"), {Kind::retry, 4, {}}},
        {"502 Retry-After +-5", reply(502, "", "+-5"), {Kind::retry, 4, {}}},
        {"502 Retry-After beyond 64 bits", reply(502, "", "99999999999999999999"), {Kind::retry, 4, {}}},
        {"401", reply(401), {Kind::end, 0, {}}},
        {"404", reply(404), {Kind::end, 0, {}}},
        {"307", reply(307), {Kind::end, 0, {}}},
        {"600", reply(600), {Kind::end, 0, {}}},
        {"good reply", reply(200, good), {Kind::good, 1, CURSOR}},
        {"retryAfter 5", reply(200, "{\"cursor\":\"" + CURSOR + "\",\"retryAfter\":5}"), {Kind::good, 5, CURSOR}},
        {"retryAfter 0", reply(200, "{\"cursor\":\"" + CURSOR + "\",\"retryAfter\":0}"), {Kind::good, 1, CURSOR}},
        {"retryAfter 600", reply(200, "{\"cursor\":\"" + CURSOR + "\",\"retryAfter\":600}"), {Kind::good, 60, CURSOR}},
        {"retryAfter 2.5", reply(200, "{\"cursor\":\"" + CURSOR + "\",\"retryAfter\":2.5}"), {Kind::good, 1, CURSOR}},
        {"retryAfter text", reply(200, "{\"cursor\":\"" + CURSOR + "\",\"retryAfter\":\"5\"}"), {Kind::good, 1, CURSOR}},
        {"body cut at the limit", cut, {Kind::end, 0, {}}},
        {"1025 bytes", reply(200, good + std::string(1025 - good.size(), ' ')), {Kind::end, 0, {}}},
        {"1024 bytes", reply(200, good + std::string(1024 - good.size(), ' ')), {Kind::good, 1, CURSOR}},
        {"not JSON", reply(200, "<html>"), {Kind::retry, 4, {}}},
        {"a JSON number", reply(200, "5"), {Kind::retry, 4, {}}},
        {"a JSON array", reply(200, "[\"" + CURSOR + "\"]"), {Kind::end, 0, {}}},
        {"no cursor", reply(200, "{}"), {Kind::end, 0, {}}},
        {"cursor not text", reply(200, "{\"cursor\":5}"), {Kind::end, 0, {}}},
        {"31 characters", reply(200, "{\"cursor\":\"" + CURSOR.substr(1) + "\"}"), {Kind::end, 0, {}}},
        {"upper-case hex", reply(200, "{\"cursor\":\"0123456789ABCDEF0123456789abcdef\"}"), {Kind::end, 0, {}}},
    };
    for (const Row& row : rows) EXPECT_EQ(feed::assess(row.reply), row.step) << row.what;
}

class Feed : public vesk::testing::LoopbackSuite {
protected:
    void SetUp() override {
        LoopbackSuite::SetUp();
        ASSERT_TRUE(service().control("config", {{"feedMaxWait", 0.2}}));
        // Scales the poll's waits: a pause of one second passes in 10 ms, the default retry of 4
        // in 40 ms. The short spins in the tests below are chosen against this value.
        timings.feedSecond = 10ms;
        // The test service is this run's acceptance server, the one plain-HTTP server the feed asks.
        ::setenv("ORV_IOS_ACCEPTANCE", "1", 1);
        ::setenv("ORV_IOS_TEST_SERVER", service().base_url().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORV_IOS_ACCEPTANCE");
        ::unsetenv("ORV_IOS_TEST_SERVER");
    }
    // The polls are checked for user and password only, through the log's "auth" entry; no test
    // here depends on the channel, so "-" will do.
    PhoneAccount account() const { return {service().base_url(), service().user(), service().password(), "-"}; }
    // Asks for the log on each call, so a waitFor condition can watch the number of polls grow.
    std::vector<nlohmann::json> polls() const { return requests("GET", "/api/dav/"); }

    SessionTimings timings;
};

// Follows one poll through its whole life: the first cursor, unchanged cursors, a new cursor,
// overload answers, and the reply that ends it.
TEST_F(Feed, TheFirstCursorStartsNothingAndANewOneStartsOneRound) {
    int changes = 0;
    ChangeFeed poll(account(), timings, [&] { ++changes; });
    poll.start();
    // A third request means that two replies have been handled: the first, which brought a cursor,
    // and the second, which repeated it. Both must have left the counter at 0.
    ASSERT_TRUE(waitFor([&] { return polls().size() >= 3; }));
    EXPECT_EQ(changes, 0) << "the first reply and unchanged cursors start nothing";
    const auto first = polls();
    // The first request has no cursor to send and asks for an answer at once; from the second on,
    // the poll sends its cursor and offers to wait. poll.cursor() still equals the first one here,
    // since nothing has changed on the service yet.
    EXPECT_EQ(first[0]["query"], "wait=0");
    EXPECT_EQ(first[1]["query"], "wait=20&cursor=" + poll.cursor());
    for (const char* header : {"X-Tavrin-DAV-Changes", "Accept", "Authorization"})
        EXPECT_TRUE(vesk::testing::logged_header(first[0], header)) << header;
    EXPECT_EQ(vesk::testing::logged_header(first[0], "X-Tavrin-DAV-Changes"), "cursor-v1");
    EXPECT_EQ(vesk::testing::logged_header(first[0], "Accept"), "application/json");
    EXPECT_EQ(first[0]["auth"], "ok");

    ASSERT_TRUE(service().control("feed/bump"));
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));

    // Overload answers are retried with the same cursor; an oversized good reply ends the poll.
    const std::string cursor = poll.cursor();
    // The assertions below rely on the faults being served in this order: two 503 answers, then
    // one 200. Retry-After 0 is raised to one feed second, so each retry comes after about 10 ms.
    fault({{"method", "GET"}, {"path", "/api/dav/"}, {"action", "status"}, {"status", 503},
           {"headers", {{"Retry-After", "0"}}}, {"times", 2}});
    // 1100 letters and 13 characters of JSON around them make 1113 bytes, past the limit of 1024.
    fault({{"method", "GET"}, {"path", "/api/dav/"}, {"action", "status"}, {"status", 200},
           {"body", "{\"cursor\":\"" + std::string(1100, 'a') + "\"}"}, {"times", 1}});
    ASSERT_TRUE(waitFor([&] { return poll.ended(); }));
    const auto all = polls();
    EXPECT_EQ(all.back()["status"], 200);
    // The cursor was noted before the faults, so finding it in the last query shows that the
    // overload answers did not replace or drop it.
    EXPECT_EQ(all.back()["query"], "wait=20&cursor=" + cursor);
    EXPECT_EQ(all[all.size() - 2]["status"], 503);
    const std::size_t count = all.size();
    // Ten shortened seconds: a poll that were still running would pause for one of them after a
    // good reply and then ask again, which would raise the count.
    testing::spin(100ms);
    EXPECT_EQ(polls().size(), count) << "an ended poll stays ended";
    EXPECT_EQ(changes, 1);
}

TEST_F(Feed, ARedirectOrARefusalEndsThePoll) {
    for (const nlohmann::json& rule :
         {nlohmann::json{{"method", "GET"}, {"path", "/api/dav/"}, {"action", "redirect"}, {"times", 1}},
          nlohmann::json{{"method", "GET"}, {"path", "/api/dav/"}, {"action", "status"}, {"status", 401}, {"times", 1}}}) {
        // Clearing both makes the rounds independent: no fault is left from the rule before, and
        // the single poll expected below is counted for this ChangeFeed alone.
        ASSERT_TRUE(service().control("faults/clear"));
        ASSERT_TRUE(service().control("log/clear"));
        fault(rule);
        ChangeFeed poll(account(), timings, [] {});
        poll.start();
        ASSERT_TRUE(waitFor([&] { return poll.ended(); })) << rule.dump();
        // Longer than the default retry of 4 feed seconds (40 ms), so an answer wrongly taken for
        // a retry would show as a second request.
        testing::spin(50ms);
        EXPECT_EQ(polls().size(), 1u) << "the redirect is not followed: " << rule.dump();
    }
}

TEST_F(Feed, NoWaitEndsBeforeItsTime) {
    timings.feedSecond = 400ms;  // long enough that an early end shows past the service's own delays
    // Requests 0 to 5 get a 503 and request 6 a good reply. The gaps before requests 1 to 6
    // therefore test the retry wait, and the gap before request 7 tests the pause after a good
    // reply.
    fault({{"method", "GET"}, {"path", "/api/dav/"}, {"action", "status"}, {"status", 503},
           {"headers", {{"Retry-After", "1"}}}, {"times", 6}});
    ChangeFeed poll(account(), timings, [] {});
    poll.start();
    // Eight requests have seven waits of 400 ms between them, at least 2.8 s in all, hence the
    // longer limit.
    ASSERT_TRUE(waitFor([&] { return polls().size() >= 8; }, 10s));
    const auto all = polls();
    // Six overload answers, each waited out for one (shortened) second, then a good reply, waited
    // out for the pause of one second.
    for (std::size_t i = 1; i < 8; ++i)
        EXPECT_GE(all[i]["time"].get<double>() - all[i - 1]["time"].get<double>(),
                  std::chrono::duration<double>(timings.feedSecond).count())
            << "request " << i;
}

TEST_F(Feed, SendsTheCredentialsOnlyOverHttpsOrToTheAcceptanceServer) {
    // The same loopback address in a launch that is not in acceptance mode, or whose acceptance
    // server is another one: nothing is asked.
    for (bool acceptance : {false, true}) {
        // The first round keeps the right address but leaves acceptance mode; the second is in
        // acceptance mode with another address. The mode is set again at the end of each round, so
        // the second one differs in the address alone.
        if (acceptance) ::setenv("ORV_IOS_TEST_SERVER", "http://127.0.0.1:9", 1);
        else ::unsetenv("ORV_IOS_ACCEPTANCE");
        ChangeFeed poll(account(), timings, [] {});
        poll.start();
        // Checked right after start(), before the test turns the event loop: the refusal is
        // immediate and does not wait for a failed request.
        EXPECT_TRUE(poll.ended()) << acceptance;
        testing::spin(50ms);
        EXPECT_TRUE(polls().empty()) << acceptance;
        ::setenv("ORV_IOS_ACCEPTANCE", "1", 1);
    }
    ::setenv("ORV_IOS_TEST_SERVER", service().base_url().c_str(), 1);
    // An https address passes with any of the hosts listed, but needs a host. A plain-HTTP address
    // must equal the acceptance server's text exactly: another port or just a trailing slash is
    // refused.
    struct Row {
        std::string server;
        bool allowed;
    } rows[] = {
        {"https://sync.example", true},
        {"https://127.0.0.1:8443", true},
        {service().base_url(), true},
        {"http://sync.example", false},
        {"http://127.0.0.1:9", false},
        {service().base_url() + "/", false},
        {"ftp://sync.example", false},
        {"https://", false},
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(endpoint::mayCarryCredentials(row.server), row.allowed) << row.server;
    ::unsetenv("ORV_IOS_ACCEPTANCE");
    // The address that passed in the table is refused now, because mode and address have to agree.
    EXPECT_FALSE(endpoint::mayCarryCredentials(service().base_url())) << "not in acceptance mode";
}

TEST(SessionTexts, EndpointTakesOnlyALoopbackTestServer) {
    const std::string fallback = build::defaultServer;
    struct Row {
        const char* acceptance;
        const char* server;
        std::string expected;
    } rows[] = {
        {"1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {nullptr, "http://127.0.0.1:8080", fallback},
        {"0", "http://127.0.0.1:8080", fallback},
        {"1", nullptr, fallback},
        {"1", "https://127.0.0.1:8080", fallback},
        {"1", "HTTP://127.0.0.1:8080", fallback},
        {"1", "http://localhost:8080", fallback},
        {"1", "http://127.0.0.1", fallback},
        {"1", "http://127.0.0.1:", fallback},
        {"1", "http://127.0.0.1:8080/", fallback},
        {"1", "http://127.0.0.1:8080?x=1", fallback},
        {"1", "http://127.0.0.1:8080#top", fallback},
        {"1", "http://user:pw@127.0.0.1:8080", fallback},
        {"1", "http://127.0.0.1:99999", fallback},
        {"1", " http://127.0.0.1:8080", fallback},
    };
    for (const Row& row : rows) {
        // A null in the table means that the variable is unset. It has to be cleared here, or the
        // value of an earlier row would still be in force.
        if (row.acceptance) ::setenv("ORV_IOS_ACCEPTANCE", row.acceptance, 1);
        else ::unsetenv("ORV_IOS_ACCEPTANCE");
        if (row.server) ::setenv("ORV_IOS_TEST_SERVER", row.server, 1);
        else ::unsetenv("ORV_IOS_TEST_SERVER");
        EXPECT_EQ(VeskSession::endpoint(), row.expected) << (row.server ? row.server : "(none)");
    }
    ::unsetenv("ORV_IOS_ACCEPTANCE");
    ::unsetenv("ORV_IOS_TEST_SERVER");
}

TEST(SessionTexts, ErrorsMapToTheirTexts) {
    const std::string moved = "同步文件夹已移走或无法访问。请恢复原位置或重新选择文件夹。";
    EXPECT_EQ(VeskSession::description(AppError::folder(FolderAccessError::nonempty)), "这个文件夹已有内容，请选一个空文件夹。");
    EXPECT_EQ(VeskSession::description(AppError::folder(FolderAccessError::cloud)), "请选择「我的 iPhone」中的本地文件夹。");
    for (auto e : {FolderAccessError::access, FolderAccessError::changed, FolderAccessError::state})
        EXPECT_EQ(VeskSession::description(AppError::folder(e)), moved);
    // These five share one general text, even where the error carries words of its own: the
    // engine's message with code 5 is not shown to the user.
    for (const AppError& e : {AppError::engine(5, "本轮同步已暂停"), AppError::system(5, "x"), AppError::keychain(3),
                              AppError::binding("x"), AppError::decode("x")})
        EXPECT_EQ(VeskSession::description(e), "同步暂未完成，网络恢复后会重试。") << e.debug();
}

// A controller over a scripted keychain and no engine, published through the QML module.
TEST(SessionStart, RestoresWhatBelongsTogetherAndPublishesItToQml) {
    testing::TempHome home;
    const AppContainer container = home.container();
    auto keychain = std::make_shared<testing::FakeSecretStore>();
    SessionServices services = SessionServices::standard(container);
    // One fake is shared by all the sessions below, so each new session finds the item that an
    // earlier step saved, as after a restart of the app.
    services.secrets = keychain;
    // Fails without touching the network, so the sign-in at the end has a certain outcome.
    services.personalChannel = [](const std::string&, const std::string&, const std::string&) -> Outcome<std::string> {
        return failure(AppError::engine(4, "offline"));
    };

    // A locked keychain: the unlock text, and the next foreground tries again.
    keychain->script(testing::FakeSecretStore::Call::copy, 36);
    // The constructor already reads the keychain, so the status had to be scripted before this
    // line. It is used up by that one read, and foreground() below succeeds.
    auto session = std::make_unique<VeskSession>(services);
    EXPECT_EQ(session->message(), "暂时无法读取账号或文件夹授权，请解锁 iPhone 后重试。");
    const PhoneAccount alice{build::defaultServer, "alice", "pw", "42"};
    // Saved through a vault of its own, past the session, which learns of the account only when
    // foreground() reads the keychain again.
    ASSERT_TRUE(PhoneVault(*keychain).save(alice));
    session->foreground();
    ASSERT_TRUE(session->account());
    EXPECT_EQ(*session->account(), alice);

    // A binding of another user is ignored and kept.
    PhoneAccount bob = alice;
    bob.username = "bob";
    auto bobs = PhoneFolder::bind(container, bob, std::nullopt);
    ASSERT_TRUE(bobs) << bobs.error().debug();
    session = std::make_unique<VeskSession>(services);
    EXPECT_TRUE(session->account());
    EXPECT_FALSE(session->folder());
    EXPECT_TRUE(std::filesystem::exists(PhoneFolder::bindingFile(container)));

    // A damaged binding file: the unlock text.
    testing::writeFile(PhoneFolder::bindingFile(container), "{");
    // The account is still restored, as the probe shows below with "alice", so the text here comes
    // from the binding file alone.
    session = std::make_unique<VeskSession>(services);
    EXPECT_EQ(session->message(), "暂时无法读取账号或文件夹授权，请解锁 iPhone 后重试。");

    // Hands the session over; the local pointer is empty afterwards and the test goes on through
    // VeskSession::shared(). The QML probe then sees this last state: alice signed in, no folder,
    // and the unlock text.
    VeskSession::install(std::move(session));
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // Copies the published values into plain properties that C++ can read. A password that QML
    // cannot see reads as undefined and gives false. The properties are bindings, so they follow
    // later changes of the session, which the sign-out and the failed sign-in below rely on.
    component.setData("import QtQml\nimport Orvane\nQtObject {\n"
                      "  property string user: VeskSession.account ? VeskSession.account.username : ''\n"
                      "  property bool hasPassword: VeskSession.account ? VeskSession.account.password !== undefined : false\n"
                      "  property bool bound: !!VeskSession.folder\n"
                      "  property string message: VeskSession.message\n"
                      "  property bool busy: VeskSession.busy\n}",
                      QUrl("qrc:/probe.qml"));
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_TRUE(probe) << component.errorString().toStdString();
    EXPECT_EQ(probe->property("user").toString(), "alice");
    EXPECT_FALSE(probe->property("hasPassword").toBool());
    EXPECT_FALSE(probe->property("bound").toBool());
    EXPECT_EQ(probe->property("message").toString().toStdString(), "暂时无法读取账号或文件夹授权，请解锁 iPhone 后重试。");

    // A sign-in that fails while signed out changes what QML shows.
    VeskSession::shared().logout();
    // The sign-out may go on after the call has returned, so the end of busy is awaited before the
    // properties are read; the same holds for login().
    ASSERT_TRUE(waitFor([&] { return !VeskSession::shared().busy(); }));
    EXPECT_EQ(probe->property("user").toString(), "");
    VeskSession::shared().login("carol", "pw");
    ASSERT_TRUE(waitFor([&] { return !VeskSession::shared().busy(); }));
    EXPECT_EQ(probe->property("message").toString().toStdString(), "登录失败，请检查账号、密码和网络后重试。");
    // The probe's bindings look at the session, so the probe goes first. The session is then
    // dropped while the home directory and the keychain it was built on still exist.
    probe.reset();
    VeskSession::install(nullptr);
}

}  // namespace
}  // namespace orvane
