/*
 * Gives tests a throwaway home, whole-file reads and writes, waiting that keeps Qt events flowing,
 * and a hook on Qt's message handler. A home or file that cannot be written throws, while reading
 * a missing file gives an empty string.
 */
#include "AppTesting.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>

namespace orvane::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
    // mkdtemp() replaces the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempHome::~TempHome() {
    std::error_code ec;
    // A test may have taken rights away from the home, which would stop the removal. Errors go to
    // ec, as a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Asked once more at the deadline, since the condition may have come true after the loop's
        // own test.
        if (std::chrono::steady_clock::now() >= end) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void spin(std::chrono::milliseconds span) {
    waitFor([] { return false; }, span);
}

LogCapture::LogCapture(std::string category) : category_(std::move(category)) {
    // Held across the installation, so that a message from another thread waits until previous_ is
    // set. There is one current_, so captures must not overlap.
    std::lock_guard lock(mutex_);
    current_ = this;
    previous_ = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(mutex_);
    qInstallMessageHandler(previous_);
    current_ = nullptr;
}

std::vector<std::string> LogCapture::taken() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!current_) return;
        if (context.category && current_->category_ == context.category) current_->lines_.push_back(text.toStdString());
        previous = current_->previous_;
    }
    // Called after the lock is released: a handler that logs again would otherwise block on the
    // same mutex.
    if (previous) previous(type, context, text);
}

}  // namespace orvane::testing
