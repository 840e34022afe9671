/*
 * Turns lines from standard input into synthesized events on the window, one command at a time.
 * The notifier wakes readable(), which cuts the bytes into lines and queues them; run() sets busy_
 * and carries a command out; answer() prints the result line, clears busy_ and starts the next
 * queued command. A wait may leave run() unanswered: the timer then calls poll() until the text
 * matches or the ticks run out.
 */
#include "Views/UiDriver.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace orvane {

namespace {

// An item keeps its own opacity of 1 inside a parent at 0, so every ancestor is checked, not the
// item alone.
bool shown(const QQuickItem* item) {
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.0) return false;
    return item->width() > 0 && item->height() > 0;
}

// Depth first, children before their parent: if a button and the label inside it both carry the
// text, the label is returned. A hidden match yields null, so the search goes on with the next
// sibling.
QQuickItem* search(QQuickItem* root, const QString& name, bool byText) {
    const QList<QQuickItem*> children = root->childItems();
    // Later children lie on top: search them first.
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        if (QQuickItem* found = search(*it, name, byText)) return found;
    }
    const bool match = byText ? root->property("text").toString() == name : root->objectName() == name;
    return match && shown(root) ? root : nullptr;
}

}  // namespace

UiDriver::UiDriver(QQuickWindow* window, QObject* parent)
    : QObject(parent), window_(window), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
    // The answers keep standard output to themselves: whatever else the process prints there
    // (the engine's phase lines and reports) goes to standard error from now on.
    std::fflush(stdout);
    // The copy must be taken before dup2 redirects descriptor 1; afterwards out_ is the way back
    // to the original output.
    const int answers = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    out_ = answers >= 0 ? ::fdopen(answers, "w") : stderr;
    connect(&notifier_, &QSocketNotifier::activated, this, &UiDriver::readable);
    waitTimer_.setInterval(100);
    connect(&waitTimer_, &QTimer::timeout, this, &UiDriver::poll);
    // Commands are taken once the window is on screen and has the focus (5 s at most).
    notifier_.setEnabled(false);
    auto* ready = new QTimer(this);
    ready->setInterval(50);
    connect(ready, &QTimer::timeout, this, [this, ready, ticks = 0]() mutable {
        // ++ticks runs only while the window is not ready; the 100th tick (100 × 50 ms = 5 s) goes
        // on regardless.
        if (!(window_->isExposed() && window_->isActive()) && ++ticks < 100) return;
        ready->deleteLater();
        std::fprintf(out_, "ready\n");
        std::fflush(out_);
        notifier_.setEnabled(true);
    });
    ready->start();
}

void UiDriver::readable() {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // At end of input the descriptor stays readable, so an enabled notifier would fire without
    // end. Commands already queued and a running wait still finish.
    if (n <= 0) {
        notifier_.setEnabled(false);
        return;
    }
    pending_.append(buffer, n);
    // A read can end inside a line or a UTF-8 character, so bytes are decoded only when their line
    // is complete: "ab\ncd" queues "ab" and keeps "cd" for the next read.
    for (qsizetype at; (at = pending_.indexOf('\n')) >= 0;) {
        queue_.push_back(QString::fromUtf8(pending_.left(at)));
        pending_.remove(0, at + 1);
    }
    while (!busy_ && !queue_.isEmpty()) run(queue_.takeFirst());
}

// Each command must get here exactly once, or the queue stands still. Since this also starts the
// next command, run() and answer() can nest until a wait stays open or the queue is empty.
void UiDriver::answer(const QString& text) {
    std::fprintf(out_, "%s\n", text.toUtf8().constData());
    std::fflush(out_);
    busy_ = false;
    while (!busy_ && !queue_.isEmpty()) run(queue_.takeFirst());
}

QQuickItem* UiDriver::find(const QString& name, bool byText) const {
    return search(window_->contentItem(), name, byText);
}

bool UiDriver::reveal(QQuickItem* item) {
    if (!item) return false;
    constexpr double margin = 16;   // the form's own margin, kept below or above the item
    // Goes through all enclosing flickables, from the innermost outwards, since scrolling an inner
    // one may leave the item outside an outer one.
    for (QQuickItem* view = item->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable")) continue;
        auto* content = view->property("contentItem").value<QQuickItem*>();
        if (!content) continue;
        const QRectF at = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const double height = view->height();
        const double highest = std::max(0.0, view->property("contentHeight").toDouble() - height);
        double y = view->property("contentY").toDouble();
        // With a view 400 high at contentY 0 and an item from 500 to 540, y becomes 540 + 16 - 400
        // = 156. The top is tested second, so an item taller than the view shows its beginning.
        if (at.bottom() + margin > y + height) y = at.bottom() + margin - height;
        if (at.top() - margin < y) y = at.top() - margin;
        view->setProperty("contentY", std::clamp(y, 0.0, highest));
    }
    return true;
}

bool UiDriver::click(QQuickItem* item) {
    if (!reveal(item)) return false;
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Only what is on screen can be pressed.
    if (!QRectF(0, 0, window_->width(), window_->height()).contains(at)) return false;
    const QPointF global = window_->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers synchronously, so the window has handled the press before the release
    // is sent, and both before "ok" is answered.
    QCoreApplication::sendEvent(window_, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &release);
    return true;
}

void UiDriver::type(const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(window_, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(window_, &release);
    }
}

void UiDriver::run(const QString& line) {
    busy_ = true;
    const QString command = line.section(' ', 0, 0);
    // The rest keeps its spaces: "type name a b" types "a b" into "name". For type and wait the
    // name therefore ends at the first space, while click takes the whole rest.
    const QString rest = line.section(' ', 1);
    if (command == "click" || command == "clicktext") {
        answer(click(find(rest, command == "clicktext")) ? "ok" : "error no visible " + rest + " in the window");
    } else if (command == "type") {
        const QString name = rest.section(' ', 0, 0);
        QQuickItem* field = find(name, false);
        if (!click(field)) return answer("error no visible " + name + " in the window");
        field->forceActiveFocus();
        type(rest.section(' ', 1));
        answer("ok");
    } else if (command == "wait" || command == "waitcontains") {
        waitName_ = rest.section(' ', 0, 0);
        waitText_ = rest.section(' ', 1);
        waitContains_ = command == "waitcontains";
        waitTicks_ = 0;
        // Started before the first poll(), which returns at once when the timer is inactive.
        waitTimer_.start();
        poll();
    } else if (command == "show") {
        answer(reveal(find(rest, false)) ? "ok" : "error no visible " + rest);
    } else if (command == "read") {
        QQuickItem* item = find(rest, false);
        answer(item ? "ok " + item->property("text").toString() : "error no visible " + rest);
    } else if (command == "shot") {
        const QImage image = window_->grabWindow();
        answer(!image.isNull() && image.save(rest, "PNG") ? "ok" : "error cannot save " + rest);
    } else if (command == "quit") {
        answer("ok");
        QCoreApplication::quit();
    } else {
        answer("error unknown command " + command);
    }
}

void UiDriver::poll() {
    if (!waitTimer_.isActive()) return;
    // Looked up afresh on each tick, as the item may appear or be replaced during the wait.
    QQuickItem* item = find(waitName_, false);
    const QString text = item ? item->property("text").toString() : QString();
    if (item && (waitContains_ ? text.contains(waitText_) : text == waitText_)) {
        // Stopped before answering, because answer() may start a queued wait that uses the same
        // timer and fields.
        waitTimer_.stop();
        return answer("ok");
    }
    // run() makes the first poll itself, so the count reaches 301 on the 300th timer tick: 300 ×
    // 100 ms = 30 s.
    if (++waitTicks_ > 300) {
        waitTimer_.stop();
        answer("error " + waitName_ + " shows \"" + text + "\"");
    }
}

}  // namespace orvane
