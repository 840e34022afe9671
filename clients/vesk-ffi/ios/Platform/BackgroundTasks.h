// Background execution: the processing tasks the app asks to be launched for later, and the short
// background time it holds after leaving the foreground.
//
// This system has no service that decides when an app may run in the background, so both are
// small pieces of our own with the shape the app expects of them:
//
// Processing tasks. `BackgroundTaskScheduler` keeps the submitted requests in the app's container
// ("BackgroundTasks/requests.json" below Application Support), at most one per task identifier:
// submitting again replaces the request, cancelling removes it. Writes are atomic and serialised
// across the app's processes by a coordinated write on that directory. A handler is registered
// per identifier at launch. Serving a task (`launch`, what the app's launch mode
// `--background-task <identifier>` does) consumes the submitted request, as the system does when
// it starts a task, and hands a new `ProcessingTask` to the handler. The task runs until the
// handler reports it completed or its time budget ends; then its expiration handler runs once.
//
// Background time. `BackgroundTime` hands out identifiers of held background time ("tasks"), each
// with a name and an expiration handler. The time ends when the app ends it, or when the budget
// passes (or a test expires it): then the expiration handler runs, once. It is bookkeeping only;
// nothing keeps a process alive on this system.
//
// Everything here lives on the main thread (timers, handlers) except the request file, which any
// of the app's processes may read and write.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTimer>

#include "Platform/AppError.h"

namespace orvane {

// A request to launch a processing task later.
struct ProcessingRequest {
    std::string identifier;
    bool requiresNetworkConnectivity = false;
    bool requiresExternalPower = false;
    std::optional<double> earliestBeginDate;  // seconds since 1970; none = as soon as possible
    bool operator==(const ProcessingRequest&) const = default;
};

// One launched processing task.
class ProcessingTask {
public:
    ProcessingTask(std::string identifier, std::chrono::milliseconds budget);
    ProcessingTask(const ProcessingTask&) = delete;
    ProcessingTask& operator=(const ProcessingTask&) = delete;

    const std::string& identifier() const { return identifier_; }
    // Runs when the task's time ends before it was reported completed.
    void setExpirationHandler(std::function<void()> handler) { expiration_ = std::move(handler); }
    // Reports the work done; only the first report counts, later ones are ignored.
    void setTaskCompleted(bool success);
    // The first report, if any.
    std::optional<bool> completed() const { return completed_; }
    // How many reports were made (tests check that a task is completed once).
    int reports() const { return reports_; }
    // Ends the task's time now, as its budget running out does: the expiration handler runs once,
    // unless the task was completed already.
    void expire();
    bool expired() const { return expired_; }
    // Called with the outcome at the first report (the launcher's hook).
    void onCompleted(std::function<void(bool)> hook) { hook_ = std::move(hook); }

private:
    std::string identifier_;
    std::function<void()> expiration_;
    std::function<void(bool)> hook_;
    std::optional<bool> completed_;
    int reports_ = 0;
    bool expired_ = false;
    QTimer budget_;
};

class BackgroundTaskScheduler {
public:
    using LaunchHandler = std::function<void(std::shared_ptr<ProcessingTask>)>;

    // Requests are kept below `applicationSupport`; `lockDirectory` holds the coordination locks.
    BackgroundTaskScheduler(std::filesystem::path applicationSupport, std::filesystem::path lockDirectory,
                            std::chrono::milliseconds taskBudget);

    // Registers the handler of one identifier; false when one is registered already.
    bool registerForTask(const std::string& identifier, LaunchHandler handler);
    // Replaces or adds the request of its identifier.
    Done submit(const ProcessingRequest& request);
    // Removes the request of the identifier, if any.
    Done cancel(const std::string& identifier);
    Done cancelAll();
    // The submitted requests, in the order they were first submitted. A missing file is none.
    Outcome<std::vector<ProcessingRequest>> pending() const;

    // Serves the submitted request of `identifier`: takes it out and hands a new task to the
    // registered handler. Fails (without calling anything) when there is no handler or no request.
    Outcome<std::shared_ptr<ProcessingTask>> launch(const std::string& identifier);

    std::filesystem::path requestFile() const { return directory_ / "requests.json"; }

private:
    // Runs `change` on the stored requests inside a coordinated write and stores the result.
    Done rewrite(const std::function<void(std::vector<ProcessingRequest>&)>& change) const;
    Outcome<std::vector<ProcessingRequest>> read() const;

    std::filesystem::path directory_;
    std::filesystem::path locks_;
    std::chrono::milliseconds budget_;
    std::map<std::string, LaunchHandler> handlers_;
};

class BackgroundTime {
public:
    using Identifier = int;
    static constexpr Identifier invalid = 0;

    explicit BackgroundTime(std::chrono::milliseconds budget) : budget_(budget) {}
    ~BackgroundTime();
    BackgroundTime(const BackgroundTime&) = delete;
    BackgroundTime& operator=(const BackgroundTime&) = delete;

    // Holds background time under `name` until `end`; never `invalid`.
    Identifier begin(std::string name, std::function<void()> expirationHandler);
    // Ends held time; an unknown or ended identifier is ignored.
    void end(Identifier id);
    // Ends the time as its budget running out does: the expiration handler runs once. The task
    // stays held until the app ends it.
    void expire(Identifier id);

    // Names of the held tasks, oldest first.
    std::vector<std::string> held() const;
    // Identifiers of the held tasks, oldest first.
    std::vector<Identifier> heldIdentifiers() const;
    // How many were begun in all.
    int begun() const { return next_ - 1; }

private:
    struct Held {
        std::string name;
        std::function<void()> expiration;
        bool expired = false;
        std::unique_ptr<QTimer> timer;
    };
    std::chrono::milliseconds budget_;
    Identifier next_ = 1;
    std::map<Identifier, Held> held_;
};

}  // namespace orvane
