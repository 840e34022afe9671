// A recursive watch of one folder through inotify, turning kernel events into the five reports the
// folder presenter passes on.
//
// Every directory below the root gets a watch of its own; a directory that appears (created or
// moved in) is watched with everything below it, one that leaves is dropped. Events map to reports:
//
//   created, or moved in from outside               -> subitemAppeared
//   written and closed, modified, attributes        -> subitemChanged
//   renamed inside the folder (a cookie pair)       -> subitemMoved
//   deleted, or moved out of the folder             -> subitemDeleted
//   the root itself renamed or moved                -> itemMoved (the watch keeps the old path)
//   the kernel's queue overflowed                   -> subitemChanged (and the tree is watched anew)
//
// Consecutive change events about the same item in one read collapse into one report. Events about
// the root directory itself (its attributes, its deletion) are not reported. When the system's
// watch limit is reached, directories without a watch stay unwatched (`complete` turns false) and
// the caller's periodic rounds cover them.
//
// Reports are delivered one at a time on the watch's own thread, never on the thread that made it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Platform/AppError.h"

namespace orvane {

enum class FolderReport { subitemChanged, subitemAppeared, subitemMoved, itemMoved, subitemDeleted };

class FolderWatch {
public:
    using Sink = std::function<void(FolderReport)>;

    // Watches `root` (a directory) until the watch is stopped or destroyed.
    static Outcome<std::unique_ptr<FolderWatch>> start(const std::filesystem::path& root, Sink sink);

    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Ends the watch and waits for its thread; no report is delivered after it returns. Idempotent;
    // must not be called from the sink.
    void stop();
    // False once a directory could not be watched.
    bool complete() const { return complete_.load(); }
    const std::filesystem::path& root() const { return root_; }

private:
    FolderWatch(std::filesystem::path root, Sink sink) : root_(std::move(root)), sink_(std::move(sink)) {}
    void addTree(const std::filesystem::path& dir);
    void watchNewDirectory(const std::string& dir);
    void dropTree(const std::string& dir);
    void renameTree(const std::string& from, const std::string& to);
    void run();
    void drain();

    std::filesystem::path root_;
    Sink sink_;
    int inotify_ = -1;
    int wake_ = -1;
    int rootWatch_ = -1;
    std::map<int, std::string> dirs_;  // watch descriptor -> directory path (watch thread only after start)
    std::atomic<bool> complete_{true};
    std::thread thread_;
};

}  // namespace orvane
