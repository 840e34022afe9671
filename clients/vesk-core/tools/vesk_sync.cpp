// vesk-sync: runs one folder sync from the command line, for development, the end-to-end tests
// and the demo. It is not a product feature.
//
//   vesk-sync --server URL --user NAME --channel ID --local DIR [--state-dir DIR] [--key value ...]
//             [--require-existing-state] [--mobile-selected-folder]
//
// Every "--key value" pair becomes the option "key" of the round; the two flags take no value. The
// app password is read from the environment variable VESK_APP_PASSWORD or, when that is not set,
// from the first line of standard input; it is never taken from the command line, where other
// users of the machine could read it. Ctrl-C asks the round to pause at its next checkpoint.
// The exit status is 0 after a successful round, 1 with the engine's message on standard error
// after a failed one, and 2 for a command line that cannot be used.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "commands.h"
#include "commands/reconcile.h"

namespace {

const std::set<std::string_view> FLAGS = {"require-existing-state", "mobile-selected-folder"};
// Options that would carry a secret; refused so that no password ever sits in a process listing.
const std::set<std::string_view> SECRET_OPTIONS = {"password", "app-password", "pass"};

// The cancel flag of the round lives as long as the process: a signal may still arrive while the
// process exits, after main's locals are gone, and the handler must never write to freed memory.
std::atomic<bool> g_cancel{false};

extern "C" void on_interrupt(int) { g_cancel.store(true); }

int usage(const std::string& problem) {
    std::cerr << "vesk-sync: " << problem << "\n"
              << "usage: vesk-sync --server URL --user NAME --channel ID --local DIR [--state-dir DIR]\n"
              << "                 [--key value ...] [--require-existing-state] [--mobile-selected-folder]\n"
              << "The app password comes from VESK_APP_PASSWORD or the first line of standard input.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vesk::SyncOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with("--") || arg.size() == 2) return usage("unexpected argument " + std::string(arg));
        std::string key(arg.substr(2));
        if (SECRET_OPTIONS.contains(key))
            return usage("the password is never given on the command line; use VESK_APP_PASSWORD or standard input");
        if (FLAGS.contains(key)) {
            options[key] = "";
            continue;
        }
        if (i + 1 >= argc) return usage("--" + key + " needs a value");
        options[key] = argv[++i];
    }

    std::string password;
    if (const char* env = std::getenv("VESK_APP_PASSWORD")) {
        password = env;
    } else if (!std::getline(std::cin, password)) {
        password.clear();
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return usage("no app password (VESK_APP_PASSWORD or standard input)");

    vesk::commands::Flag cancel(std::shared_ptr<void>(), &g_cancel);  // shares nothing, frees nothing
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);

    auto done = vesk::commands::sync_selected_mobile_folder(options, password, cancel,
                                                            vesk::commands::round_reconcile());
    std::fflush(stdout);
    if (!done) {
        std::cerr << done.error().message() << "\n";
        return 1;
    }
    return 0;
}
