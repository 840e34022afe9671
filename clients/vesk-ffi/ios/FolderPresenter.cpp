/*
 * Ties security-scoped access to a folder watch, so that one owner starts and ends both.
 */
#include "FolderPresenter.h"

#include "Platform/FolderScope.h"

namespace orvane {

Outcome<std::unique_ptr<FolderPresenter>> FolderPresenter::create(std::filesystem::path folder, Change change) {
    const bool acquired = SecurityScopes::shared().start(folder);
    std::unique_ptr<FolderPresenter> presenter(new FolderPresenter(folder, std::move(change), acquired));
    // The raw pointer stays valid because the presenter owns the watch and stops it in `remove`.
    auto watch = FolderWatch::start(folder, [p = presenter.get()](FolderReport) { p->change_(); });
    if (!watch) return std::unexpected(std::move(watch).error());  // the destructor stops the access
    presenter->watch_ = std::move(*watch);
    return presenter;
}

void FolderPresenter::remove() {
    if (removed_) return;
    removed_ = true;
    // The watch ends first, so no callback runs after the access is given up.
    if (watch_) watch_->stop();
    if (acquired_) SecurityScopes::shared().stop(url_);
}

}  // namespace orvane
