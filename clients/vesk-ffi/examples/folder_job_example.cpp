// Signs in, runs one folder sync round, runs and cancels a second one, and releases held files,
// through the app-side bindings alone.
//
//   VESK_APP_PASSWORD=… veskffi_folder_job_example <server> <user> <folder> <state-dir>
//
// The folder and the state directory are created when missing; like the app's folder binding,
// the example writes the empty "anchor.db" the engine requires in a new state directory. The
// password is read from the environment so that it never shows in the process list.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "veskffi.h"

namespace {

bool make_dirs(const std::string& path) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string identity_of(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

void report(const char* step, const std::exception& e) { std::printf("%s: %s\n", step, e.what()); }

}  // namespace

int main(int argc, char** argv) {
    const char* password = std::getenv("VESK_APP_PASSWORD");
    if (argc != 5 || !password) {
        std::fprintf(stderr, "usage: VESK_APP_PASSWORD=… %s <server> <user> <folder> <state-dir>\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1], user = argv[2], folder = argv[3], state = argv[4];
    if (!make_dirs(folder) || !make_dirs(state)) {
        std::perror("creating the folder or the state directory");
        return 1;
    }
    int fd = ::open((state + "/anchor.db").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) ::close(fd);

    try {
        std::string channel = veskffi::personalSyncChannel(server, user, password);
        std::printf("signed in: personal channel %s\n", channel.c_str());

        veskffi::VeskConfig config{server, user, password, channel, state, std::nullopt, std::nullopt};
        const std::string identity = identity_of(folder);

        veskffi::FolderSyncJob first;
        first.run(config, folder, identity);
        std::printf("round: done\n");

        // A round cancelled from another thread while it runs.
        auto job = std::make_shared<veskffi::FolderSyncJob>();
        std::thread round([&] {
            try {
                job->run(config, folder, identity);
                std::printf("cancelled round: finished before the cancel arrived\n");
            } catch (const veskffi::VeskFfiError& e) {
                report("cancelled round", e);
            } catch (const veskffi::BindingInternalError& e) {
                report("cancelled round", e);
            }
        });
        job->cancel();
        round.join();

        veskffi::FolderSyncJob release;
        bool pending = release.hasPendingEditors(state);
        std::printf("held edits pending: %s\n", pending ? "yes" : "no");
        release.releaseEditors(config, folder, identity);
        std::printf("editors released\n");
    } catch (const veskffi::VeskFfiError& e) {
        report("failed", e);
        return 1;
    } catch (const veskffi::BindingInternalError& e) {
        report("failed", e);
        return 1;
    }
    return 0;
}
