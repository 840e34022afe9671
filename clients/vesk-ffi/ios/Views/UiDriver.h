// Drives the app's window from its standard input, for the acceptance run and the demo: it finds
// controls by their identifiers (objectNames) or their text, clicks them and types into them with
// synthesized mouse and key events, waits for texts, and saves screenshots. Only built with the
// acceptance hooks and only started in acceptance mode (ORV_IOS_ACCEPTANCE = "1").
//
// It announces itself with the line "ready". One command a line, answered by one line "ok" or
// "error <reason>"; the answers are the only lines on standard output:
//   click <name>              a press and release at the centre of the visible item <name>, scrolled
//                             into view first as a user would; an error when it still lies outside
//                             the window
//   clicktext <text>          the same on the visible item whose text is <text>
//   show <name>               scrolls the form so that the visible item <name> is in view (as far
//                             as the form goes)
//   type <name> <text>        click <name>, then type <text> (may be empty) as key events
//   wait <name> <text>        until the visible item <name> shows <text> (30 s at most)
//   waitcontains <name> <t>   until its text contains <t>
//   read <name>               answers "ok " followed by the visible item's text
//   shot <file>               the window's image as PNG
//   quit                      quits the app
#pragma once

#include <cstdio>

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

class QQuickItem;
class QQuickWindow;

namespace orvane {

class UiDriver : public QObject {
    Q_OBJECT
public:
    // Reads commands from file descriptor 0 and drives `window`.
    explicit UiDriver(QQuickWindow* window, QObject* parent = nullptr);

private:
    void readable();
    void run(const QString& line);
    void answer(const QString& text);
    void poll();

    QQuickItem* find(const QString& name, bool byText) const;
    static bool reveal(QQuickItem* item);
    bool click(QQuickItem* item);
    void type(const QString& text);

    QQuickWindow* window_;
    std::FILE* out_ = nullptr;
    QSocketNotifier notifier_;
    QByteArray pending_;
    QStringList queue_;
    bool busy_ = false;
    // A running wait.
    QString waitName_;
    QString waitText_;
    bool waitContains_ = false;
    int waitTicks_ = 0;
    QTimer waitTimer_;
};

}  // namespace orvane
