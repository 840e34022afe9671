// Shared pieces of the engine's tests: the service suites of support/service_suite.h with the
// engine's client for the service's account, the kind of a transfer error, and an activity
// recorder installed on the test's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "activity.h"
#include "support/service_suite.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "transfer.h"

namespace vesk::testing {

inline const transfer::TransferError* transfer_error(const Error& e) { return e.get<transfer::TransferError>(); }

inline std::string kind_of(const Error& e) {
    const auto* te = transfer_error(e);
    if (!te) return "(none)";
    switch (te->kind) {
        case transfer::TransferError::Kind::Transport: return "Transport";
        case transfer::TransferError::Kind::Status: return "Status";
        case transfer::TransferError::Kind::Io: return "Io";
        case transfer::TransferError::Kind::Json: return "Json";
        case transfer::TransferError::Kind::Protocol: return "Protocol";
    }
    return "?";
}

// Appends to the listing's entries two copies of its entry at `path`, as a server may write them:
// "zz/extra" with a nested member {"extra": {"x": [1, 2.5]}}, and one with a negative "mtime_ns"
// whose name needs escapes, out of path order.
inline void append_odd_copies(json::Value& listing, std::string_view path) {
    json::Value copy;
    for (const auto& e : listing["entries"])
        if (e["path"] == path) copy = e;
    copy["extra"] = {{"x", {1, 2.5}}};
    copy["path"] = "zz/extra";
    listing["entries"].push_back(copy);
    copy.erase("extra");
    copy["mtime_ns"] = -5;
    copy["path"] = "a \"q\"\tb";
    listing["entries"].push_back(copy);
}

// A loopback service suite with the engine's client for its account.
class ServiceSuite : public LoopbackSuite {
protected:
    transfer::Client client() const {
        return transfer::Client(service_->base_url(), service_->user(), service_->password());
    }
};

// A service suite whose account has the channel "personal".
using ServiceTest = WithPersonalChannel<ServiceSuite>;

// An activity recorder installed on this thread for the scope's length.
class RecorderScope {
public:
    RecorderScope() {
        recorder_ = std::make_shared<activity::LockedRecorder>(
            activity::Recorder(activity::Snapshot{}, dir_.path() / "session.json"));
        activity::CURRENT = recorder_;
    }
    ~RecorderScope() { activity::CURRENT.reset(); }
    RecorderScope(const RecorderScope&) = delete;
    RecorderScope& operator=(const RecorderScope&) = delete;

    activity::Snapshot snapshot() const {
        activity::Snapshot out;
        recorder_->with([&](activity::Recorder& r) { out = r.snapshot(); });
        return out;
    }
    // The paths of the files recorded as still held by an editor.
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        recorder_->with([&](activity::Recorder& r) {
            if (r.held_files())
                for (const auto& [path, watch] : *r.held_files()) out.push_back(path);
        });
        return out;
    }

private:
    TempDir dir_;
    std::shared_ptr<activity::LockedRecorder> recorder_;
};

}  // namespace vesk::testing
