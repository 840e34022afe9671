// Tells the app that something inside the bound folder changed, so that a round can be asked for.
//
// A presenter watches one folder from its construction until its owner removes it, and calls its
// change callback once for every report about an item in the folder: a subitem changed, appeared
// or moved, the folder itself moved (the presented path stays as it was), or a subitem was
// deleted. The reports come from a recursive inotify watch (Platform/FolderWatch.h). The callback
// runs on the presenter's own thread, one report at a time, never on the main thread, so it must
// be safe to call from there (the scheduler's callback only posts to the main thread). The
// presenter knows nothing of rounds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/AppError.h"
#include "Platform/FolderWatch.h"

namespace orvane {

class FolderPresenter {
public:
    using Change = std::function<void()>;

    // Starts security-scoped access on the folder (`acquired` tells whether that was granted) and
    // starts watching it. When the watch cannot start, the access is stopped again and the watch's
    // error is the result.
    static Outcome<std::unique_ptr<FolderPresenter>> create(std::filesystem::path folder, Change change);

    ~FolderPresenter() { remove(); }
    FolderPresenter(const FolderPresenter&) = delete;
    FolderPresenter& operator=(const FolderPresenter&) = delete;

    const std::filesystem::path& presentedItemURL() const { return url_; }
    bool acquired() const { return acquired_; }

    // Ends the watch (no callback runs after it returns) and, when the construction obtained
    // security-scoped access, stops it. Idempotent; must not be called from the callback.
    void remove();

private:
    FolderPresenter(std::filesystem::path url, Change change, bool acquired)
        : url_(std::move(url)), change_(std::move(change)), acquired_(acquired) {}

    std::filesystem::path url_;
    Change change_;
    bool acquired_;
    bool removed_ = false;
    std::unique_ptr<FolderWatch> watch_;
};

}  // namespace orvane
