// Folder sync jobs and the personal channel end to end: the bindings, the real library and the
// loopback test service, on real temporary folders with a real anchor store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ffi_failure.h"
#include "support/service_suite.h"
#include "support/temp_dir.h"
#include "veskffi.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using veskffi::VeskFfiError;
using Kind = veskffi::VeskFfiError::Kind;

// The identity is device and inode in decimal, for example "2049:77", so it names the folder
// itself and not its path. If stat fails the zeroed struct gives "0:0" and the expectation reports
// it.
std::string identity_of(const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

using veskffi::testing::failure_of;

// Method and path must match exactly. An unreadable log counts as 0, which the polling loop in
// CancelledWhileRunningAnswersPaused takes as "not yet".
std::size_t logged(TestService& service, std::string_view method, std::string_view path) {
    auto log = service.request_log();
    std::size_t n = 0;
    if (log)
        for (const auto& r : *log) n += r["method"] == method && r["path"] == path;
    return n;
}

class PersonalChannel : public LoopbackSuite {};

TEST_F(PersonalChannel, CreatedOnAnEmptyAccountAndFoundAfterwards) {
    std::string id = veskffi::personalSyncChannel(service().base_url(), service().user(), service().password());
    EXPECT_EQ(id.rfind("ch-", 0), 0u) << id;
    auto posts = requests("POST", "/api/vesk/v1/channels");
    // ASSERT guards the indexing on the next line.
    ASSERT_EQ(posts.size(), 1u);
    // The body is compared as raw text, so the order of its members and the spacing matter.
    EXPECT_EQ(posts[0]["body"], R"({"cloud_path":".","local_label":"我的文件"})");
    // One listing comes before the creation and one after it.
    EXPECT_EQ(logged(service(), "GET", "/api/vesk/v1/channels"), 2u);

    EXPECT_EQ(veskffi::personalSyncChannel(service().base_url(), service().user(), service().password()), id);
    // The log still holds the first call's creation, so a count of 1 means the second call created
    // nothing.
    EXPECT_EQ(requests("POST", "/api/vesk/v1/channels").size(), 1u);
}

TEST_F(PersonalChannel, TheSecondLookupDecidesBeforeTheCreationsReply) {
    // The id or the failure's detail comes back as one string, so each case below is a single
    // comparison. The id is read only when nothing was thrown.
    auto sign_in = [&] {
        std::optional<std::string> id;
        auto failed = failure_of([&] { id = veskffi::personalSyncChannel(service().base_url(), service().user(), service().password()); });
        return failed ? failed->detail() : *id;
    };
    // The creation fails but another device made the channel meanwhile: the listing wins.
    fault({{"path", "/api/vesk/v1/channels"}, {"method", "POST"}, {"action", "status"}, {"status", 500},
           {"body", {{"error", "boom"}}}, {"times", 1}});
    // Skipping one request lets the first lookup see the real, empty listing; only the second gets
    // this canned reply.
    fault({{"path", "/api/vesk/v1/channels"}, {"method", "GET"}, {"skip", 1}, {"times", 1}, {"action", "status"},
           {"status", 200}, {"body", nlohmann::json::array({{{"id", "other"}, {"cloud_path", "."}, {"encrypted", false}}})}});
    EXPECT_EQ(sign_in(), "other");

    // The creation fails and nothing is listed: the creation's failure.
    ASSERT_TRUE(service().reset());
    // The listings are left alone here, so neither lookup finds a channel and the 500 is what
    // remains to report.
    fault({{"path", "/api/vesk/v1/channels"}, {"method", "POST"}, {"action", "status"}, {"status", 500},
           {"body", "boom"}, {"times", 1}});
    EXPECT_EQ(sign_in(), "Vesk 服务端返回 HTTP 500：boom");

    // The creation succeeds but the listing does not show it yet: the creation's reply.
    ASSERT_TRUE(service().reset());
    // The second listing is forced to be empty although the channel now exists, so the id can only
    // come from the creation's reply.
    fault({{"path", "/api/vesk/v1/channels"}, {"method", "GET"}, {"skip", 1}, {"times", 1}, {"action", "status"},
           {"status", 200}, {"body", nlohmann::json::array()}});
    // The service makes up the id, so only its prefix can be checked.
    EXPECT_EQ(sign_in().rfind("ch-", 0), 0u);
}

TEST_F(PersonalChannel, RefusesWhatIsNotThePlainPersonalSpace) {
    // The channel has the right path but is encrypted, so it must be refused and not passed over
    // in favour of a new one.
    ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", 9}, {"cloud_path", "."}, {"encrypted", true}}}}}));
    EXPECT_EQ(failure_of([&] { veskffi::personalSyncChannel(service().base_url(), service().user(), service().password()); }),
              VeskFfiError(Kind::InvalidConfig, "当前目录同步只支持已确认的普通个人空间"));
    auto wrong = failure_of([&] { veskffi::personalSyncChannel(service().base_url(), service().user(), "wrong"); });
    ASSERT_TRUE(wrong);
    // Only the kind is compared; the text is printed if it differs.
    EXPECT_EQ(wrong->kind(), Kind::NotAuthenticated) << wrong->what();
}

class FolderJob : public LoopbackTest {
protected:
    // The anchor.db file has to exist before a round, even if empty, because run refuses when it
    // is missing. The identity is taken from the folder as it stands now.
    void SetUp() override {
        LoopbackTest::SetUp();
        std::ofstream(state_.path() / "anchor.db").close();  // what the app's binding leaves
        identity_ = identity_of(local_.path());
    }

    // Both crypto fields stay absent, since even an empty value would be refused. Tests that need
    // another configuration change their own copy.
    veskffi::VeskConfig config() const {
        return {service_->base_url(), service_->user(), service_->password(), "personal", state_.path().string(),
                std::nullopt, std::nullopt};
    }

    // A new job per call means no cancel flag carries over from one row to the next. No value
    // means the round succeeded.
    std::optional<VeskFfiError> run(const veskffi::VeskConfig& c, const std::string& identity) const {
        veskffi::FolderSyncJob job;
        return failure_of([&] { job.run(c, local_.path().string(), identity); });
    }

    // This asks the test service for its stored revision, so it does not depend on the library's
    // own account of the round. A revision that cannot be read counts as not having the file.
    bool server_has(const std::string& path) const {
        auto rev = service_->control_get("revision?channel=personal");
        if (!rev) return false;
        for (const auto& e : (*rev)["entries"])
            if (e["path"] == path) return true;
        return false;
    }

    TempDir local_;
    TempDir state_;
    std::string identity_;
};

TEST_F(FolderJob, FirstRoundSendsTheFolderUp) {
    local_.write("notes/hello.txt", "hello, world\n");
    veskffi::FolderSyncJob job;
    auto failed = failure_of([&] { job.run(config(), local_.path().string(), identity_); });
    ASSERT_FALSE(failed) << failed->what();
    EXPECT_TRUE(server_has("notes/hello.txt"));

    // A job whose flag was never set runs again; the proxy keeps its own reference throughout.
    local_.write("second.txt", "2");
    failed = failure_of([&] { job.run(config(), local_.path().string(), identity_); });
    ASSERT_FALSE(failed) << failed->what();
    EXPECT_TRUE(server_has("second.txt"));

    // Nothing is held by other apps; releasing the binding's editors succeeds.
    veskffi::FolderSyncJob release;
    EXPECT_FALSE(release.hasPendingEditors(state_.path().string()));
    // There is no failure_of here: an exception that escapes fails the test by itself.
    release.releaseEditors(config(), local_.path().string(), identity_);
}

TEST_F(FolderJob, CancelledWhileRunningAnswersPaused) {
    local_.write("a.txt", "a");
    // Hold the round at its first listing request, so the cancel surely lands inside it.
    fault({{"path", "/api/vesk/v1/current*"}, {"method", "GET"}, {"action", "delay"}, {"seconds", 1}});
    auto job = std::make_shared<veskffi::FolderSyncJob>();
    // The thread writes this and the test reads it only after join, so it needs no lock.
    std::optional<VeskFfiError> failed;
    std::thread round([&] { failed = failure_of([&] { job->run(config(), local_.path().string(), identity_); }); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first channel request shows that the round is past its checks; a cancel before that
    // would give the other refusal text. The deadline ends the polling if the request never comes.
    while (logged(service(), "GET", "/api/vesk/v1/channels") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    job->cancel();
    round.join();
    // A cancel inside the round answers "paused", unlike the "cancelled" text given when the flag
    // was already set at the start.
    EXPECT_EQ(failed, VeskFfiError(Kind::Protocol, "本轮同步已暂停"));
    EXPECT_FALSE(server_has("a.txt"));

    // The flag stays set: the same job refuses the next round before any request.
    service().clear_log();
    EXPECT_EQ(failure_of([&] { job->run(config(), local_.path().string(), identity_); }),
              VeskFfiError(Kind::Protocol, "本次同步已取消"));
    // The log was cleared before this second run, so 0 speaks for that run alone.
    EXPECT_EQ(logged(service(), "GET", "/api/vesk/v1/channels"), 0u);
}

TEST_F(FolderJob, RefusalsBeforeAndInsideTheRound) {
    local_.write("kept.txt", "kept");
    auto salted = config();
    // An empty salt is enough, because presence decides and not content.
    salted.cryptoSalt = "";
    auto unbound = config();
    unbound.channel = "gone";
    struct Row {
        const char* what;
        veskffi::VeskConfig config;
        std::string identity;
        VeskFfiError expected;
    };
    const Row rows[] = {
        {"encrypted configuration", salted, identity_, {Kind::InvalidConfig, "当前目录同步不支持加密空间"}},
        {"stale folder identity", config(), "1:2", {Kind::Protocol, "同步文件夹已被更换，请重新选择"}},
        {"channel no longer listed", unbound, identity_, {Kind::InvalidConfig, "原绑定的个人空间已不存在，请重新登录"}},
    };
    // Each row departs from a working setup in one respect, so its error has one cause.
    for (const auto& r : rows) EXPECT_EQ(run(r.config, r.identity), r.expected) << r.what;
    EXPECT_FALSE(server_has("kept.txt"));

    // The index is removed only after the table, whose rows need it. Configuration and identity
    // are good here, which leaves the missing file as the only reason.
    fs::remove(state_.path() / "anchor.db");
    EXPECT_EQ(run(config(), identity_), VeskFfiError(Kind::Protocol, "本地同步索引缺失，请从 App 重新选择空文件夹"));

    veskffi::FolderSyncJob release;
    auto refused = failure_of([&] { release.releaseEditors(config(), local_.path().string(), "1:2"); });
    // The detail is the same text as for a stale identity in a round, with a prefix naming the
    // editor recovery.
    EXPECT_EQ(refused, VeskFfiError(Kind::Protocol, "无法完成本地编辑恢复：同步文件夹已被更换，请重新选择"));
}

TEST_F(FolderJob, ExampleProgramSignsInRunsCancelsAndReleases) {
    // Nothing creates these two folders beforehand, so the program has to cope with paths that do
    // not exist yet.
    fs::path folder = local_.path() / "folder";
    fs::path state = state_.path() / "binding";
    // The password goes through the environment and the rest as arguments. The single quotes keep
    // spaces intact, so no value may contain one itself. Errors are merged into the output so that
    // a failure message shows them.
    std::string command = "VESK_APP_PASSWORD='" + service().password() + "' '" VESK_FFI_EXAMPLE "' '" +
                          service().base_url() + "' '" + service().user() + "' '" + folder.string() + "' '" +
                          state.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The output is read to its end first, so the program cannot block on a full pipe. The result
    // is a wait status and not an exit code, hence the two macros below.
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("signed in: personal channel personal"), std::string::npos) << out;
    EXPECT_NE(out.find("round: done"), std::string::npos) << out;
    // Only the prefix is checked; the reason after it is left open.
    EXPECT_NE(out.find("cancelled round: "), std::string::npos) << out;
    EXPECT_NE(out.find("editors released"), std::string::npos) << out;
}

}  // namespace
}  // namespace vesk::testing
