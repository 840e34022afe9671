// Small helpers of the app's tests: a temporary app home, file writes, waiting on the event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QtGlobal>

#include "Platform/AppContainer.h"

namespace orvane::testing {

// A fresh directory, removed with everything in it at the end.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
    // The app container laid out below this home.
    AppContainer container() const { return AppContainer::underHome(path_); }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& file, std::string_view bytes);
std::string readFile(const std::filesystem::path& file);

// Runs the Qt event loop until `done` holds or `timeout` passes; the final value of `done`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs the Qt event loop for `span`.
void spin(std::chrono::milliseconds span);

// The lines written to one log category while it exists.
class LogCapture {
public:
    explicit LogCapture(std::string category);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> taken() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
    static inline std::mutex mutex_;
    static inline LogCapture* current_ = nullptr;
    std::string category_;
    std::vector<std::string> lines_;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace orvane::testing
