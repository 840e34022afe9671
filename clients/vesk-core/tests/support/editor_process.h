// A child process that holds a file open read-write, as an editor would, for a test.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::testing {

// Whether the kernel grants file leases, which the engine's busy probe asks for first.
inline bool leases_enabled() {
    std::ifstream in("/proc/sys/fs/leases-enable");
    int on = 0;
    return in >> on && on == 1;
}

// A child process that holds a file open (read-write) until told to go on; it may first write.
class Editor {
public:
    explicit Editor(const std::filesystem::path& file) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int fd = ::open(file.c_str(), O_RDWR);
            char c = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            std::string text;
            char b;
            while (::read(go[0], &b, 1) == 1) text += b;
            if (!text.empty()) {
                (void)!::ftruncate(fd, 0);
                (void)!::pwrite(fd, text.data(), text.size(), 0);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        control_ = go[1];
        char c = 0;
        opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~Editor() { finish(""); }
    bool opened() const { return opened_; }
    // Writes `text` over the file through the held handle (when not empty) and ends the child.
    void finish(const std::string& text) {
        if (control_ < 0) return;
        (void)!::write(control_, text.data(), text.size());
        ::close(control_);
        control_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    bool opened_ = false;
};

}  // namespace vesk::testing
