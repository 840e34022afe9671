// Every interval of the session controller and its watchers, in one table. The app uses the
// defaults; tests pass a table with short intervals.
#pragma once

#include <chrono>

namespace orvane {

struct SessionTimings {
    using ms = std::chrono::milliseconds;

    ms roundTimer{45'000};         // between timed rounds while active
    ms debounce{350};              // after the last report of a local change
    ms openEditsInterval{1'000};   // between metadata passes of the open-edits watch
    ms feedTimeout{30'000};        // one change-feed request
    // One second of a change-feed wait: the waits the service names ("Retry-After", "retryAfter")
    // and the fixed ones below count in these, and their bounds (1 to 60) too.
    ms feedSecond{1'000};
    int feedRetrySeconds = 4;      // after a transport failure or an unreadable reply
    int feedPauseSeconds = 1;      // after a good reply without its own wait
    ms backgroundTime{30'000};     // the short background time after leaving the foreground
    ms processingTask{180'000};    // a background processing task's time
};

}  // namespace orvane
