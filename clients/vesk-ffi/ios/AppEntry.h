// What the app's executable does at launch, apart from its window.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace orvane {

// The identifier after "--background-task" among the arguments, if the app was launched to serve
// a background processing task; none without the option. The option without an identifier (last,
// or followed by an empty argument) is a usage error, whose one line names the option.
std::expected<std::optional<std::string>, std::string> backgroundTaskLaunch(int argc, char** argv);

// Serves one background processing task without a window: builds the shared controller, registers
// its handler, launches the submitted request of `identifier` and runs the event loop until the
// task is reported completed. Needs a QCoreApplication. Exit status: 0 when the task completed
// successfully, 1 when it failed or expired, 2 when there was nothing to serve (no request of
// that identifier was submitted, or no handler serves it).
int serveBackgroundTask(const std::string& identifier);

}  // namespace orvane
