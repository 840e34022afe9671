#include "Platform/FolderWatch.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// How long a rename's source half waits for its destination half at the end of a read.
constexpr int MOVE_PARTNER_WAIT_MS = 20;

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool below(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

}  // namespace

Outcome<std::unique_ptr<FolderWatch>> FolderWatch::start(const fs::path& root, Sink sink) {
    std::unique_ptr<FolderWatch> watch(new FolderWatch(root.lexically_normal(), std::move(sink)));
    watch->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotify_ < 0) return failure(AppError::system(errno, "cannot start watching the folder"));
    watch->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch->wake_ < 0) return failure(AppError::system(errno, "cannot start watching the folder"));
    std::string rootText = watch->root_.string();
    while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
    watch->root_ = rootText;
    watch->rootWatch_ = ::inotify_add_watch(watch->inotify_, rootText.c_str(), WATCH_MASK);
    if (watch->rootWatch_ < 0) return failure(AppError::system(errno, "cannot watch the folder"));
    watch->dirs_[watch->rootWatch_] = rootText;
    watch->addTree(watch->root_);
    watch->thread_ = std::thread([w = watch.get()] { w->run(); });
    return watch;
}

FolderWatch::~FolderWatch() {
    stop();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

void FolderWatch::stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
}

// Watches every directory below `dir` (not `dir` itself), without following links.
void FolderWatch::addTree(const fs::path& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        int wd = ::inotify_add_watch(inotify_, it->path().c_str(), WATCH_MASK);
        if (wd < 0) {
            if (errno == ENOSPC) complete_ = false;
            it.disable_recursion_pending();
            continue;
        }
        dirs_[wd] = it->path().string();
    }
}

// A directory that appeared, with everything already below it.
void FolderWatch::watchNewDirectory(const std::string& dir) {
    int wd = ::inotify_add_watch(inotify_, dir.c_str(), WATCH_MASK);
    if (wd >= 0) dirs_[wd] = dir;
    else if (errno == ENOSPC) complete_ = false;
    addTree(dir);
}

void FolderWatch::dropTree(const std::string& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        if (it->first != rootWatch_ && below(it->second, dir)) {
            ::inotify_rm_watch(inotify_, it->first);
            it = dirs_.erase(it);
        } else {
            ++it;
        }
    }
}

void FolderWatch::renameTree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_)
        if (wd != rootWatch_ && below(path, from)) path = to + path.substr(from.size());
}

void FolderWatch::run() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) drain();
    }
}

void FolderWatch::drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    struct Pending {
        std::uint32_t cookie;
        std::string path;
        bool dir;
    };
    std::optional<Pending> movedFrom;
    std::optional<FolderReport> last;
    std::string lastPath;
    auto emit = [&](FolderReport r, const std::string& path) {
        if (r == FolderReport::subitemChanged && last == r && lastPath == path) return;
        last = r;
        lastPath = path;
        sink_(r);
    };
    // A move out of the folder: its source half arrives without a partner.
    auto settleMove = [&] {
        if (!movedFrom) return;
        if (movedFrom->dir) dropTree(movedFrom->path);
        emit(FolderReport::subitemDeleted, movedFrom->path);
        movedFrom.reset();
    };
    for (;;) {
        ssize_t got = ::read(inotify_, buffer, sizeof buffer);
        if (got <= 0) {  // EAGAIN: nothing more for now
            settleMove();
            return;
        }

        for (char* p = buffer; p < buffer + got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;

            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost, directories that appeared among them too: watch what is there now.
                settleMove();
                addTree(root_);
                emit(FolderReport::subitemChanged, {});
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                if (ev->wd != rootWatch_) dirs_.erase(ev->wd);
                continue;
            }
            auto dir = dirs_.find(ev->wd);
            if (dir == dirs_.end()) continue;
            if (ev->mask & IN_MOVE_SELF) {
                // A subdirectory's move is reported by its parent; only the root's own counts here.
                if (ev->wd == rootWatch_) {
                    settleMove();
                    emit(FolderReport::itemMoved, {});
                }
                continue;
            }
            if (ev->len == 0 || ev->name[0] == '\0') continue;  // about the directory itself
            const std::string path = dir->second + "/" + ev->name;
            const bool isDir = ev->mask & IN_ISDIR;

            if (ev->mask & IN_MOVED_TO) {
                if (movedFrom && movedFrom->cookie == ev->cookie) {
                    if (movedFrom->dir) renameTree(movedFrom->path, path);
                    movedFrom.reset();
                    emit(FolderReport::subitemMoved, path);
                } else {
                    settleMove();
                    if (isDir) watchNewDirectory(path);
                    emit(FolderReport::subitemAppeared, path);
                }
                continue;
            }
            settleMove();
            if (ev->mask & IN_MOVED_FROM) {
                movedFrom = Pending{ev->cookie, path, isDir};
            } else if (ev->mask & IN_CREATE) {
                if (isDir) watchNewDirectory(path);
                emit(FolderReport::subitemAppeared, path);
            } else if (ev->mask & IN_DELETE) {
                emit(FolderReport::subitemDeleted, path);
            } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
                emit(FolderReport::subitemChanged, path);
            }
        }
        // The kernel queues the two halves of a rename one after the other, so a read can fall between
        // them: give a source half at the very end of a read a moment to meet its partner before it
        // counts as a move out of the folder.
        if (movedFrom) {
            pollfd more{inotify_, POLLIN, 0};
            if (::poll(&more, 1, MOVE_PARTNER_WAIT_MS) <= 0) settleMove();
        }
    }
}

}  // namespace orvane
