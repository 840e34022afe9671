/*
 * Keeps background processing requests in a JSON file and runs the registered handler when a
 * request is launched. Changes to the file go through `rewrite`, which reads, edits and replaces
 * the list inside one coordinated write. A launch takes the request off the list and hands the
 * handler a task with a running time budget. Separately, `BackgroundTime` holds named stretches of
 * time, each with its own timer. Both kinds of timer need a running Qt event loop to expire.
 */
#include "Platform/BackgroundTasks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.h"
#include "Platform/FileCoordination.h"

namespace orvane {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- ProcessingTask ----

ProcessingTask::ProcessingTask(std::string identifier, std::chrono::milliseconds budget)
    : identifier_(std::move(identifier)) {
    budget_.setSingleShot(true);
    // The timer is a member, so the connection ends with the task and cannot call into a destroyed
    // one.
    QObject::connect(&budget_, &QTimer::timeout, [this] { expire(); });
    budget_.start(budget);
}

void ProcessingTask::setTaskCompleted(bool success) {
    // Counts every report, including repeated ones that have no further effect.
    ++reports_;
    if (completed_) return;
    completed_ = success;
    budget_.stop();
    // Runs a copy, so the hook may replace `hook_` while it is being called.
    if (auto hook = hook_) hook(success);
}

void ProcessingTask::expire() {
    // The handler runs at most once, and not after the task has completed. Expiry does not
    // complete the task; a later `setTaskCompleted` is still accepted.
    if (expired_ || completed_) return;
    expired_ = true;
    budget_.stop();
    if (auto handler = expiration_) handler();
}

// ---- BackgroundTaskScheduler ----

namespace {

json encode(const ProcessingRequest& r) {
    return {{"identifier", r.identifier},
            {"requiresNetworkConnectivity", r.requiresNetworkConnectivity},
            {"requiresExternalPower", r.requiresExternalPower},
            {"earliestBeginDate", r.earliestBeginDate ? json(*r.earliestBeginDate) : json(nullptr)}};
}

// The identifier and both flags are required with their exact types; a missing, null or
// non-numeric date only leaves the date unset.
std::optional<ProcessingRequest> decode(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto id = j.find("identifier");
    auto net = j.find("requiresNetworkConnectivity");
    auto power = j.find("requiresExternalPower");
    if (id == j.end() || !id->is_string() || net == j.end() || !net->is_boolean() || power == j.end() ||
        !power->is_boolean())
        return std::nullopt;
    ProcessingRequest r{id->get<std::string>(), net->get<bool>(), power->get<bool>(), std::nullopt};
    if (auto date = j.find("earliestBeginDate"); date != j.end() && date->is_number()) r.earliestBeginDate = date->get<double>();
    return r;
}

}  // namespace

BackgroundTaskScheduler::BackgroundTaskScheduler(fs::path applicationSupport, fs::path lockDirectory,
                                                 std::chrono::milliseconds taskBudget)
    : directory_(std::move(applicationSupport) / "BackgroundTasks"), locks_(std::move(lockDirectory)),
      budget_(taskBudget) {}

bool BackgroundTaskScheduler::registerForTask(const std::string& identifier, LaunchHandler handler) {
    // `emplace` keeps an existing entry, so a second registration for the same identifier returns
    // false and the first handler stays.
    return handlers_.emplace(identifier, std::move(handler)).second;
}

// Takes no lock itself: writers replace the file by rename, so a reader gets the old list or the
// new one, never a mixture.
Outcome<std::vector<ProcessingRequest>> BackgroundTaskScheduler::read() const {
    std::vector<ProcessingRequest> out;
    FILE* f = std::fopen(requestFile().c_str(), "rbe");
    if (!f) {
        // No file yet means that nothing was submitted, which is an empty list and not an error.
        if (errno == ENOENT) return out;
        return failure(AppError::system(errno, "cannot read the background requests"));
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    // The file holds a handful of small requests; anything much longer is not ours.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() <= (1 << 20)) text.append(buffer, n);
    std::fclose(f);
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("requests") || !doc["requests"].is_array())
        return failure(AppError::decode("the background requests are not readable"));
    // An entry that does not decode is skipped and the others are kept; the next rewrite then
    // drops it from the file.
    for (const json& item : doc["requests"])
        if (auto r = decode(item)) out.push_back(std::move(*r));
    return out;
}

Done BackgroundTaskScheduler::rewrite(const std::function<void(std::vector<ProcessingRequest>&)>& change) const {
    std::error_code ec;
    fs::create_directories(directory_, ec);
    if (ec) return failure(AppError::system(ec.value(), "cannot create the background request directory"));
    // The read belongs inside the coordinated write as well: if two callers both read first, the
    // later write would undo the earlier change.
    return FileCoordinator(locks_).coordinateWriting(directory_, [&](const fs::path&) -> Done {
        auto requests = read();
        // A damaged file is replaced rather than blocking every later request.
        std::vector<ProcessingRequest> list = requests ? std::move(*requests) : std::vector<ProcessingRequest>{};
        change(list);
        json items = json::array();
        for (const auto& r : list) items.push_back(encode(r));
        // The inner braces form a key and value pair, so an empty list is written as
        // {"requests":[]}, which `read` accepts.
        return writeAtomically(requestFile(), json{{"requests", items}}.dump());
    });
}

Done BackgroundTaskScheduler::submit(const ProcessingRequest& request) {
    return rewrite([&](std::vector<ProcessingRequest>& list) {
        // Keeps one request per identifier: submitting the same identifier twice leaves one entry,
        // in its old position, with the second request's values.
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.identifier == request.identifier; });
        if (it != list.end()) *it = request;
        else list.push_back(request);
    });
}

Done BackgroundTaskScheduler::cancel(const std::string& identifier) {
    return rewrite([&](std::vector<ProcessingRequest>& list) {
        // An identifier that is not listed changes nothing and still succeeds.
        std::erase_if(list, [&](const auto& r) { return r.identifier == identifier; });
    });
}

Done BackgroundTaskScheduler::cancelAll() {
    return rewrite([](std::vector<ProcessingRequest>& list) { list.clear(); });
}

Outcome<std::vector<ProcessingRequest>> BackgroundTaskScheduler::pending() const { return read(); }

Outcome<std::shared_ptr<ProcessingTask>> BackgroundTaskScheduler::launch(const std::string& identifier) {
    auto handler = handlers_.find(identifier);
    // Checked before the list is touched, so a request without a handler stays submitted.
    if (handler == handlers_.end()) return failure(AppError::decode("no handler is registered for " + identifier));
    bool found = false;
    Done taken = rewrite([&](std::vector<ProcessingRequest>& list) {
        // The removal doubles as the test for a submitted request, so of two launches competing
        // for one request only one finds it.
        found = std::erase_if(list, [&](const auto& r) { return r.identifier == identifier; }) > 0;
    });
    if (!taken) return std::unexpected(taken.error());
    if (!found) return failure(AppError::decode("no request is submitted for " + identifier));
    auto task = std::make_shared<ProcessingTask>(identifier, budget_);
    // Runs synchronously, after the request has been removed and the coordinated write has ended,
    // so the handler can submit the same identifier again for a later run. The budget has been
    // started by the task's constructor.
    handler->second(task);
    return task;
}

// ---- BackgroundTime ----

BackgroundTime::~BackgroundTime() = default;

BackgroundTime::Identifier BackgroundTime::begin(std::string name, std::function<void()> expirationHandler) {
    const Identifier id = next_++;
    Held& h = held_[id];
    h.name = std::move(name);
    h.expiration = std::move(expirationHandler);
    h.timer = std::make_unique<QTimer>();
    h.timer->setSingleShot(true);
    // Captures the identifier instead of a reference to the entry, so a timeout that comes after
    // `end` finds nothing and does no harm.
    QObject::connect(h.timer.get(), &QTimer::timeout, [this, id] { expire(id); });
    h.timer->start(budget_);
    return id;
}

void BackgroundTime::end(Identifier id) {
    auto it = held_.find(id);
    // Ending an unknown or already ended identifier does nothing, so an expiration handler and the
    // normal path may both call this.
    if (it == held_.end()) return;
    // The timer may be the one whose timeout is being handled: let the event loop delete it.
    it->second.timer.release()->deleteLater();
    held_.erase(it);
}

void BackgroundTime::expire(Identifier id) {
    auto it = held_.find(id);
    if (it == held_.end() || it->second.expired) return;
    // Set before the handler runs, so it is called only once. The entry stays held until `end` is
    // called.
    it->second.expired = true;
    it->second.timer->stop();
    auto handler = it->second.expiration;  // the handler may end this very task
    if (handler) handler();
}

std::vector<std::string> BackgroundTime::held() const {
    std::vector<std::string> out;
    // Includes stretches that have expired but have not been ended.
    for (const auto& [id, h] : held_) out.push_back(h.name);
    return out;
}

std::vector<BackgroundTime::Identifier> BackgroundTime::heldIdentifiers() const {
    std::vector<Identifier> out;
    for (const auto& [id, h] : held_) out.push_back(id);
    return out;
}

}  // namespace orvane
