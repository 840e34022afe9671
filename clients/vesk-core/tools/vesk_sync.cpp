// vesk-sync: runs one folder sync from the command line, for development, the end-to-end tests
// and the demo. It is not a product feature. `vesk-sync --help` lists and explains every option.
//
// The app password is read from the environment variable VESK_APP_PASSWORD or, when that is not
// set, from standard input: a prompt without echo on a terminal, else the first line. It is never
// taken from the command line, where other users of the machine could read it. Before anything
// is created on disk the server must accept the credentials. SIGINT or SIGTERM (Ctrl-C) stops the
// round at once, transfers under way included; a second one ends the process.
//
// The exit status is 0 after a successful round, 1 with the engine's message on standard error
// after a failed (or stopped) one, and 2 for a command line that cannot be used. Once the round
// has returned, the process ends without freeing what is left (see `end_process`).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/leave_to_exit.h"
#include "commands/reconcile.h"
#include "commands/walk.h"
#include "transfer.h"

// libcurl here speaks TLS through OpenSSL, but libraries it loads for RTMP and LDAP, which this
// program never speaks, bring GnuTLS, whose constructor initialises it as it is loaded: more than
// a megabyte of the process's memory for a library it never calls. That constructor asks this
// function, a weak one of GnuTLS that a program may give itself, whether to skip the work. Every
// user of GnuTLS (libcurl built on it too) still calls `gnutls_global_init` before its first use.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }

namespace {

constexpr int USAGE_ERROR = 2;

// Names that would carry a secret; refused so that no password ever sits in a process listing.
constexpr std::string_view SECRET_OPTIONS[] = {"--password", "--app-password", "--pass"};

// The cancel flag of the round lives as long as the process: a signal may still arrive while the
// process exits, after main's locals are gone, and the handler must never write to freed memory.
std::atomic<bool> g_cancel{false};

// The first SIGINT or SIGTERM asks the round to stop; the handler is then reset, so that a
// second one ends the process.
extern "C" void on_stop_signal(int) {
    g_cancel.store(true);
}

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The terminal's settings while the password prompt has echo off.
termios g_terminal{};
volatile sig_atomic_t g_echo_off = 0;

extern "C" void on_prompt_signal(int sig) {
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The password typed at the terminal, not shown; none when standard input is not a terminal.
std::optional<std::string> prompt_password() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_terminal) != 0) return std::nullopt;
    struct sigaction action {};
    action.sa_handler = on_prompt_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::cerr << "App 密码：" << std::flush;
    termios quiet = g_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string password;
    if (!std::getline(std::cin, password)) password.clear();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal);
    g_echo_off = 0;
    std::cerr << "\n";
    return password;
}

std::string read_password() {
    std::string password;
    if (const char* env = std::getenv("VESK_APP_PASSWORD")) {
        password = env;
    } else if (auto typed = prompt_password()) {
        password = std::move(*typed);
    } else if (!std::getline(std::cin, password)) {
        password.clear();
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// An error of the round on standard error, as one line. Its text may carry what the server sent
// and paths it named: their control characters are shown as text, never handed to the terminal.
void report_failure(const vesk::Error& error) {
    std::cerr << vesk::commands::escaped_name(error.message()) << "\n";
}

// Ends the process with `status` once the round has returned: everything the round opened (the
// anchor's database, the catalog, files being written, connections) is closed by then, and what
// is left are the round's structures kept for the exit and the libraries' global state, which the
// destructors and exit handlers would only free. So the output is flushed and the process ends
// at once, without them.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

int usage(const std::string& problem) {
    std::cerr << "vesk-sync: " << problem << "\n" << "Run vesk-sync --help for the options.\n";
    return USAGE_ERROR;
}

constexpr const char* DESCRIPTION =
    "Runs one two-way sync round of a local folder with the user's channel on the sync service.\n"
    "The app password comes from the environment variable VESK_APP_PASSWORD or standard input (a\n"
    "prompt without echo on a terminal, else the first line); it is never given on the command line.\n"
    "The engine's state (the agreed state, the file manifests, held edits, activity records) lives in\n"
    "the state directory: by default \".vesk/\" inside the synced folder, created there at the first\n"
    "round, once the server has accepted the credentials. Ctrl-C stops the round at once; a second\n"
    "Ctrl-C ends the program. Exit status: 0 after a successful round, 1 after a failed or stopped\n"
    "one (the reason on standard error), 2 for an unusable command line.";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        for (std::string_view secret : SECRET_OPTIONS)
            if (arg == secret || (arg.starts_with(secret) && arg.size() > secret.size() && arg[secret.size()] == '='))
                return usage("the password is never given on the command line; use VESK_APP_PASSWORD or standard input");
    }

    CLI::App app{DESCRIPTION, "vesk-sync"};
    const CLI::Validator non_empty(
        [](std::string& value) { return value.empty() ? std::string("an empty value is no value") : std::string(); },
        "", "non-empty");
    app.set_help_flag("-h,--help", "Show this help and exit");
    std::string server, user, channel, local, state_dir, root_identity, session, ignore_file, preset, device;
    bool require_existing = false, mobile = false;
    app.add_option("--server", server, "Base address of the sync service: https://..., or plain http:// only on this "
                                       "machine (127.0.0.1, [::1], localhost)")
        ->required()
        ->check(non_empty)
        ->type_name("URL");
    app.add_option("--user", user, "Account user name")->required()->check(non_empty)->type_name("NAME");
    app.add_option("--channel", channel, "Identifier of the channel to sync with")
        ->required()
        ->check(non_empty)
        ->type_name("ID");
    app.add_option("--local", local, "The folder to sync (must exist)")->required()->check(non_empty)->type_name("DIR");
    auto* state_option =
        app.add_option("--state-dir", state_dir,
                       "The engine's state directory: an absolute path outside the synced folder. Default: "
                       "DIR/.vesk inside the synced folder (--local)")
            ->type_name("DIR");
    auto* identity_option = app.add_option("--root-identity", root_identity,
                                           "Expected identity of the folder, \"device:inode\" in decimal, or "
                                           "\"device:inode:birth\" with its birth time in nanoseconds since 1970 "
                                           "where the volume records one; the round is refused when the folder at "
                                           "--local is another one")
                                ->type_name("DEV:INO[:BIRTH]");
    auto* session_option =
        app.add_option("--activity-session", session,
                       "Activity session id (12 to 64 of 0-9, a-f, A-F, -): with --state-dir the round's progress "
                       "and outcome are recorded under it (default: the environment variable ORV_ACTIVITY_SESSION)")
            ->type_name("ID");
    auto* ignore_option =
        app.add_option("--ignore", ignore_file, "A file of extra ignore rules (UTF-8), applied after the preset")
            ->type_name("FILE");
    auto* preset_option =
        app.add_option("--ignore-preset", preset, "Built-in ignore rules: smart (the default) or off (also: none)")
            ->type_name("NAME");
    auto* device_option =
        app.add_option("--device", device, "Device name written into the names of conflict copies (default: 本机)")
            ->type_name("NAME");
    app.add_flag("--require-existing-state", require_existing,
                 "Refuse the round unless the state directory already holds this folder's agreed state");
    app.add_flag("--mobile-selected-folder", mobile,
                 "Sync the folder as one a phone user chose: every .git directory is left out as well");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& e) {
        // A word the driver does not know is named first: a misspelt option would otherwise read
        // as the required one it was meant to be being missing.
        if (auto unknown = app.remaining(); !unknown.empty() && !dynamic_cast<const CLI::ExtrasError*>(&e)) {
            std::reverse(unknown.begin(), unknown.end());  // the error lists them last one first
            app.exit(CLI::ExtrasError(app.get_name(), std::move(unknown)));
        } else {
            app.exit(e);  // the reason, and where the options are explained
        }
        return USAGE_ERROR;
    }

    vesk::SyncOptions options{{"server", server}, {"user", user}, {"channel", channel}, {"local", local}};
    auto given = [&](CLI::Option* option, const char* key, const std::string& value) {
        if (option->count() > 0) options[key] = value;
    };
    given(state_option, "state-dir", state_dir);
    given(identity_option, "root-identity", root_identity);
    given(session_option, "activity-session", session);
    given(ignore_option, "ignore", ignore_file);
    given(preset_option, "ignore-preset", preset);
    given(device_option, "device", device);
    if (require_existing) options["require-existing-state"] = "";
    if (mobile) options["mobile-selected-folder"] = "";

    std::string password = read_password();
    if (password.empty()) return usage("no app password (VESK_APP_PASSWORD or standard input)");

    vesk::commands::Flag cancel(std::shared_ptr<void>(), &g_cancel);  // shares nothing, frees nothing
    install_stop_signals();

    // The credentials first: a wrong password or an unknown user leaves the folder untouched
    // (no state directory is created for it).
    {
        vesk::transfer::Client probe(server, user, password);
        probe.stop_on(vesk::transfer::StopFlags{cancel, nullptr});
        if (auto channels = probe.channels(); !channels) {
            report_failure(channels.error());
            return 1;
        }
    }

    // The process ends with its one round: what the round built is given back by the exit, not
    // freed piece by piece.
    vesk::commands::leave_round_memory_to_exit();
    auto done = vesk::commands::sync_selected_mobile_folder(options, password, cancel,
                                                            vesk::commands::round_reconcile());
    // What the round printed comes before its failure, also where both go to one file.
    std::fflush(stdout);
    if (!done) {
        report_failure(done.error());
        end_process(1);
    }
    end_process(0);
}
