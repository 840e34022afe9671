// The development driver vesk-sync as a user meets it: its command line, the password prompt on a
// terminal, the state directory it leaves alone until the server accepted the credentials, and
// Ctrl-C during a transfer that the server stalls.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transfer_fixture.h"

// Runs the vesk-sync binary as a child process against the test service and judges it by exit
// status, printed text and what it leaves on disk. Constructing a Driver starts the process, and
// wait() collects its output and then reaps it; run() joins the two for tests that need no hold on
// the live process. DriverTest builds the command line from the service's address and two
// temporary directories, while faults set beforehand and the request log shape and check the
// server's side. The password prompt test forks onto a pseudo-terminal instead, because a Driver's
// standard input is /dev/null.
extern char** environ;

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// /proc/self/exe links to the running test binary, so the driver is looked up beside it whatever
// the working directory is.
fs::path driver_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "vesk-sync"; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

struct Ended {
    int status = -1;  // the exit status, -1 when ended by a signal
    std::string out;
    std::string err;
};

// One driver process: standard input from /dev/null, the password (when given) in the
// environment, standard output and error into files (or pipes, read until the driver closes them).
class Driver {
public:
    // The process starts here, and a constructor has no result to return, so callers learn of a
    // failed start from spawned().
    Driver(const std::vector<std::string>& args, const std::optional<std::string>& password, bool piped = false) {
        std::vector<std::string> env;
        // An inherited password is left out, so the child sees the one passed in or, with nullopt,
        // no such variable.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("VESK_APP_PASSWORD=")) env.emplace_back(*e);
        if (password) env.push_back("VESK_APP_PASSWORD=" + *password);
        std::vector<std::string> argv{driver_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());

        // The child carries out these actions in the order they were added, before the driver's
        // own code begins.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (piped) {
            for (int fd : {1, 2}) {
                int ends[2];
                // Both ends close on exec. The driver keeps just the duplicates at 1 and 2, which
                // dup2 creates without that flag.
                if (pipe2(ends, O_CLOEXEC) != 0) return;
                posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
                // Standard output's pipe goes in first; wait() tells the two streams apart by that
                // position.
                pipes_.push_back({ends[0], ends[1]});
            }
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, 2, (io_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // The pointers lead into the strings of the list itself, so argv and env must stay alive
        // and unchanged until posix_spawn returns. The closing null marks the end of each array.
        auto pointers = [](std::vector<std::string>& list) {
            std::vector<char*> out;
            for (auto& s : list) out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        auto argp = pointers(argv);
        auto envp = pointers(env);
        // posix_spawn returns an error number rather than -1, so zero is the success case. It
        // takes argp[0] as a path and does not search PATH.
        spawned_ = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies by now. If the parent kept these writing ends open, the
        // reads in wait() would never see end of file and the test would hang.
        for (auto& p : pipes_) ::close(p.writing);
    }

    bool spawned() const { return spawned_; }
    // Call it between a successful start and wait(). With pid_ still -1, kill would address every
    // process the user may signal, and once the child is reaped its number may belong to another
    // process.
    void signal(int sig) const { ::kill(pid_, sig); }

    // Empties the pipes first and reaps afterwards: a driver blocked on a full pipe could not
    // exit, so waiting for it first could deadlock. There is no time limit, and the child can be
    // reaped once.
    Ended wait() {
        std::string piped[2];
        std::vector<pollfd> open;
        for (auto& p : pipes_) open.push_back({p.reading, POLLIN, 0});
        while (!open.empty() && ::poll(open.data(), open.size(), -1) > 0) {
            // The index moves on only when the entry stays, because erasing one shifts the next
            // into its place.
            for (std::size_t i = 0; i < open.size();) {
                char buf[4096];
                // An entry without an event gets the value 1, which keeps it in the list without a
                // read that would block. A closed pipe does report an event, and its read then
                // returns 0.
                ssize_t n = open[i].revents ? ::read(open[i].fd, buf, sizeof buf) : 1;
                // Entries disappear from the list as streams end, so the descriptor, not the
                // index, decides which stream the bytes belong to.
                if (n > 0 && open[i].revents) piped[open[i].fd == pipes_[0].reading ? 0 : 1].append(buf, n);
                if (n <= 0) {
                    ::close(open[i].fd);
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
        int raw = 0;
        waitpid(pid_, &raw, 0);
        // Death by a signal becomes -1, so a test that expects status 1 after SIGINT also proves
        // that the driver handled the signal itself.
        const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        if (!pipes_.empty()) return {status, piped[0], piped[1]};
        return {status, TempDir::read(io_.path() / "out"), TempDir::read(io_.path() / "err")};
    }

private:
    struct Pipe {
        int reading;
        int writing;
    };
    std::vector<Pipe> pipes_;  // standard output's, then standard error's
    TempDir io_;
    pid_t pid_ = -1;
    bool spawned_ = false;
};

Ended run(const std::vector<std::string>& args, const std::optional<std::string>& password, bool piped = false) {
    Driver driver(args, password, piped);
    EXPECT_TRUE(driver.spawned());
    return driver.wait();
}

class DriverTest : public ServiceTest {
protected:
    // Without the state directory option the driver keeps its state in .vesk inside the synced
    // folder. The server's address must stay at index 1, where one test replaces it.
    std::vector<std::string> args(bool state_dir = true) const {
        std::vector<std::string> a{"--server", service().base_url(), "--user",  service().user(),
                                   "--channel", "personal",           "--local", local_.path().string()};
        if (state_dir) a.insert(a.end(), {"--state-dir", state_.path().string()});
        return a;
    }

    TempDir local_;
    TempDir state_;
};

// Bad command lines end with status 2, apart from the 1 of a failed round. The correct password is
// supplied throughout, so the command line alone is at fault.
TEST_F(DriverTest, CommandLinesThatCannotBeUsedExitWithTheUsageError) {
    ASSERT_TRUE(fs::exists(driver_path())) << driver_path();
    // Starts from a complete, usable command line, so the added words are the one thing wrong with
    // it.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = args(false);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string_view says;
    };
    const std::string folder = local_.path().string();
    for (const Case& c : std::vector<Case>{
             {"an unknown option", with({"--dry-run", "yes"}), "--dry-run"},
             {"a word without an option", with({"extra"}), "extra"},
             {"a required option misspelt",
              {"--sever", service().base_url(), "--user", "u", "--channel", "personal", "--local", folder},
              "not expected: --sever"},
             {"an unknown option alone", {"--bogus"}, "not expected: --bogus"},
             {"a required option missing", {"--user", "u", "--channel", "personal", "--local", folder}, "--server"},
             {"a required option without its value", with({"--channel"}), "--channel"},
             {"a required option with an empty value",
              {"--server", "", "--user", "u", "--channel", "personal", "--local", folder},
              "--server"},
             {"a password on the command line", with({"--password", "pw"}), "never given on the command line"},
             {"a password as --app-password=", with({"--app-password=pw"}), "never given on the command line"},
         }) {
        SCOPED_TRACE(c.name);
        Ended e = run(c.args, service().password());
        EXPECT_EQ(e.status, 2) << e.err;
        EXPECT_TRUE(contains(e.err, c.says)) << e.err;
        EXPECT_FALSE(contains(e.err, service().password()));
    }
    // An empty request log and an untouched folder show that the refusal came before any work
    // began.
    EXPECT_TRUE(log("*").empty());
    EXPECT_TRUE(fs::is_empty(local_.path()));
}

TEST_F(DriverTest, HelpListsAndExplainsEveryOption) {
    for (std::string flag : {"--help", "-h"}) {
        // Neither a password nor the required options are given: help has to work without them.
        Ended e = run({flag}, std::nullopt);
        EXPECT_EQ(e.status, 0) << flag << e.err;
        for (std::string_view option :
             {"--server", "--user", "--channel", "--local", "--state-dir", "--root-identity", "--activity-session",
              "--ignore", "--ignore-preset", "--device", "--require-existing-state", "--mobile-selected-folder",
              "--help", "VESK_APP_PASSWORD", "\".vesk/\" inside the synced folder"})
            EXPECT_TRUE(contains(e.out, option)) << option << "\n" << e.out;
    }
}

TEST_F(DriverTest, NoStateDirectoryBeforeTheServerAcceptedTheCredentials) {
    local_.write("a.txt", "from the driver");
    // The refused run has to come first, since the accepted one creates the very directory whose
    // absence is checked.
    Ended wrong = run(args(false), "not-the-password");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.err, "Vesk 服务端返回 HTTP 401")) << wrong.err;
    EXPECT_FALSE(fs::exists(local_.path() / ".vesk"));

    Ended right = run(args(false), service().password());
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_TRUE(fs::is_directory(local_.path() / ".vesk"));
}

// A refused password and a service that is not running each read as one line: the engine's text
// for the status, libcurl's message said once.
TEST_F(DriverTest, FailuresToReachTheServiceReadAsOneLine) {
    // Counts occurrences that do not overlap by resuming the search behind each match: "\n" in
    // "a\nb\n" gives 2.
    auto count = [](const std::string& text, std::string_view part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    };
    Ended wrong = run(args(), "not-the-password");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, R"(Vesk 服务端返回 HTTP 401：{"error":"unauthorized","detail":"wrong user or password"})"
                         "\n");

    std::vector<std::string> a = args();
    // Replaces the value after --server with a loopback port where no listener is expected, so the
    // connection is refused at once instead of timing out.
    a[1] = "http://127.0.0.1:1";
    Ended down = run(a, service().password());
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("Vesk 传输失败：")) << down.err;
    EXPECT_EQ(count(down.err, "\n"), 1u) << down.err;
    EXPECT_EQ(count(down.err, "Couldn't connect to server"), 1u) << down.err;
}

TEST_F(DriverTest, AMissingFolderIsRefusedBeforeAnythingIsCreated) {
    const fs::path typo = local_.path() / "typo";
    const fs::path state = state_.path() / "state";
    // By default the state directory lies inside the missing folder, so creating it would create
    // the mistyped folder too. With a state directory elsewhere, that path needs its own check.
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "state directory given" : "state directory inside the folder");
        std::vector<std::string> a{"--server", service().base_url(), "--user", service().user(), "--channel",
                                   "personal", "--local",            typo.string()};
        if (elsewhere) a.insert(a.end(), {"--state-dir", state.string(), "--activity-session", "0123456789abcdef"});
        Ended e = run(a, service().password());
        EXPECT_EQ(e.status, 1);
        EXPECT_TRUE(contains(e.err, "本地目录不存在：" + typo.string())) << e.err;
        EXPECT_FALSE(fs::exists(typo));
        EXPECT_FALSE(fs::exists(state));
    }
}

// A server's reply and the paths it names reach the terminal with their control characters shown
// as text: nothing it sends can retitle or clear the user's terminal.
TEST_F(DriverTest, TextFromOutsideIsPrintedEscaped) {
    // The first sequence sets the terminal's title and ends with the bell character; the second
    // clears the screen.
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
    // The backslashes are doubled here, so each control byte is expected as four visible
    // characters, while the printable rest passes through unchanged.
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
    fault({{"path", "/api/vesk/v1/channels"}, {"action", "status"}, {"status", 403}, {"body", "no" + hostile}});
    Ended refused = run(args(), service().password());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "Vesk 服务端返回 HTTP 403：no" + shown)) << refused.err;
    EXPECT_FALSE(contains(refused.err, "\x1b"));

    // A file here where the server has a folder of that name: the line about the kept copy.
    local_.write("k" + hostile, "here");
    // The server's folder clashes with the local file of the same name, which makes the driver
    // print a path holding the control characters.
    ASSERT_TRUE(service().control(
        "files", {{"channel", "personal"}, {"files", {{{"path", "k" + hostile + "/inner.txt"}, {"text", "there"}}}}}));
    Ended round = run(args(), service().password());
    EXPECT_EQ(round.status, 0) << round.err;
    EXPECT_TRUE(contains(round.out, "已保留本地异类同名条目：k" + shown + " -> ")) << round.out;
    EXPECT_FALSE(contains(round.out + round.err, "\x1b"));
}

TEST_F(DriverTest, PasswordTypedAtATerminalIsNotEchoed) {
    local_.write("a.txt", "typed");
    std::vector<std::string> argv{driver_path().string()};
    for (auto& a : args()) argv.push_back(a);
    int master = -1;
    // The child gets the terminal as its standard input, output and error. Whatever it prints, and
    // whatever the terminal echoes, can be read from master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With the variable set the driver would have no need to prompt.
        unsetenv("VESK_APP_PASSWORD");
        std::vector<char*> p;
        for (auto& a : argv) p.push_back(a.data());
        p.push_back(nullptr);
        execv(p[0], p.data());
        // Reached only if execv failed. _exit leaves without running the test program's exit
        // handlers or flushing its buffers a second time.
        _exit(127);
    }
    std::string seen;
    char buf[4096];
    auto read_some = [&] {
        // Never waits for ever: a driver that does not prompt would leave this read hanging.
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        // False covers silence for ten seconds as well as the end of the terminal: on Linux,
        // reading master fails once the child's side is closed.
        return n > 0;
    };
    while (!contains(seen, "App 密码：") && read_some()) {
    }
    ASSERT_TRUE(contains(seen, "App 密码：")) << seen;
    // Typed only once the prompt has turned echo off.
    std::this_thread::sleep_for(100ms);
    std::string typed = service().password() + "\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Reading on to the end catches a late echo and keeps the driver from blocking on a full
    // terminal buffer.
    while (read_some()) {
    }
    ::close(master);
    int raw = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls instead of blocking, so a driver that hangs is killed after 20 seconds. The status
    // then records a signal, and the exit check below fails.
    while (waitpid(pid, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << seen;
    EXPECT_FALSE(contains(seen, service().password())) << seen;
}

// The driver ends at once after its round: what the round printed still reaches pipes, its
// database is closed as a finished round leaves it, and a round that failed after the credentials
// were accepted still says why and ends with status 1.
TEST_F(DriverTest, TheRoundsOutcomeReachesPipesAndItsStateIsLeftClosed) {
    local_.write("a.txt", "from the driver");
    // Piped, because output into a pipe is not flushed line by line: text still buffered when the
    // process ends abruptly would be missing here.
    Ended done = run(args(), service().password(), true);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(done.err.empty()) << done.err;
    EXPECT_TRUE(contains(done.out, "sync 完成，耗时 ")) << done.out;
    EXPECT_TRUE(done.out.ends_with(" s\n")) << done.out;
    EXPECT_TRUE(fs::is_regular_file(state_.path() / "anchor.db"));
    // SQLite keeps these files beside an open database, and a leftover one would mean that it was
    // not closed properly.
    for (const char* left : {"anchor.db-journal", "anchor.db-wal"}) EXPECT_FALSE(fs::exists(state_.path() / left)) << left;

    fault({{"method", "GET"}, {"path", "/api/vesk/v1/current"}, {"action", "status"}, {"status", 500}});
    Ended failed = run(args(), service().password(), true);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_TRUE(contains(failed.err, "HTTP 500")) << failed.err;
    EXPECT_TRUE(failed.err.ends_with("\n")) << failed.err;
    ASSERT_TRUE(service().clear_faults());
}

TEST_F(DriverTest, InterruptStopsATransferThatTheServerStalls) {
    // Two different bodies mean two chunks, so a reply cut after one frame leaves the transfer
    // unfinished.
    ASSERT_TRUE(service().control(
        "files", {{"channel", "personal"}, {"files", {{{"path", "a.txt"}, {"text", "a"}}, {{"path", "b.txt"}, {"text", "b"}}}}}));
    // One frame, then a minute of silence on an open connection.
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/ebb"}, {"action", "cut"}, {"frames", 1}, {"hold", 60}});
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The loop below waits for a request in the log, and one from the previous pass would end
        // that wait too early.
        ASSERT_TRUE(service().clear_log());
        Driver driver(args(), service().password());
        ASSERT_TRUE(driver.spawned());
        auto asked = std::chrono::steady_clock::now() + 20s;
        while (log("/api/vesk/v1/ebb", "POST").empty() && std::chrono::steady_clock::now() < asked)
            std::this_thread::sleep_for(20ms);
        // Gives the single frame time to arrive, so that the signal meets a driver waiting on a
        // silent connection.
        std::this_thread::sleep_for(300ms);
        auto stopped = std::chrono::steady_clock::now();
        driver.signal(sig);
        Ended e = driver.wait();
        // Well below the 60 seconds of silence, so the driver cannot have simply waited the stall
        // out.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
        EXPECT_EQ(e.status, 1) << e.err;
        EXPECT_TRUE(contains(e.err, "本轮同步已暂停")) << e.err;
        fault({{"method", "POST"}, {"path", "/api/vesk/v1/ebb"}, {"action", "cut"}, {"frames", 1}, {"hold", 60}});
    }
    // The last pass leaves a fault set that would stall this closing run as well.
    ASSERT_TRUE(service().clear_faults());
    Ended after = run(args(), service().password());
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(TempDir::read(local_.path() / "b.txt"), "b");
    // The interrupted rounds and the finished one together leave no staged body behind.
    EXPECT_TRUE(fs::is_empty(state_.path() / "staged-downloads"));
}

}  // namespace
}  // namespace vesk::testing
