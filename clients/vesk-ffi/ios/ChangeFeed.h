// The service's web-drive change feed, long-polled by the app for its own wake-ups.
//
// The poll asks `server + "/api/dav/?wait=0"` first, then `"/api/dav/?wait=20&cursor=" + cursor`,
// each with the account's Basic credentials, "X-Tavrin-DAV-Changes: cursor-v1" and
// "Accept: application/json". A good reply is a JSON object of at most 1024 bytes whose "cursor"
// is 32 lower-case hexadecimal characters. The first reply only sets the cursor; a later reply
// with another cursor calls `changed`. Overload statuses (408, 429, 5xx) are retried after
// "Retry-After" (clamped to 1 to 60 s, 4 s when it is not an integer), transport failures and
// unparsable bodies after 4 s, good replies after their "retryAfter" (at most 60 s) or 1 s. Any
// other reply ends the poll for good; it never shows anything to the user. A server that is neither
// https nor this launch's acceptance server is never asked: the poll ends before its first request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QTimer>

#include "FolderAccess.h"
#include "Platform/HttpFetch.h"
#include "SessionTimings.h"

namespace orvane {

// What one reply of the feed means for the poll.
struct FeedStep {
    enum class Kind {
        retry,  // poll again with the same cursor after `seconds`
        good,   // `cursor` is the feed's cursor now; poll again after `seconds`
        end,    // stop polling
    };
    Kind kind = Kind::end;
    int seconds = 0;
    std::string cursor;
    bool operator==(const FeedStep&) const = default;
};

namespace feed {
inline constexpr std::size_t maxBody = 1024;
// The wait a "Retry-After" value asks for: a decimal integer with an optional sign and nothing
// else, clamped to 1..60; `retrySeconds` when absent or not such an integer.
int retryAfterSeconds(std::optional<std::string_view> header, int retrySeconds = 4);
// Whether the text is exactly 32 characters of "0123456789abcdef".
bool validCursor(std::string_view cursor);
// The step one reply asks for.
FeedStep assess(const HttpResult& reply, int retrySeconds = 4, int pauseSeconds = 1);
}  // namespace feed

class ChangeFeed : public QObject {
    Q_OBJECT
public:
    // Polls for `account` until destroyed or ended by a reply; `changed` runs on this thread.
    ChangeFeed(const PhoneAccount& account, const SessionTimings& timings, std::function<void()> changed);
    ~ChangeFeed() override;

    void start();
    // Ends the poll at once; nothing more is requested or reported (the object may then be
    // deleted later).
    void stop();
    bool ended() const { return ended_; }
    const std::string& cursor() const { return cursor_; }

private:
    void poll();
    void handle(HttpResult reply);
    void wait(int seconds);
    void end();

    PhoneAccount account_;
    SessionTimings timings_;
    std::function<void()> changed_;
    QByteArray authorization_;
    std::unique_ptr<HttpSession> session_;
    QTimer pause_;
    std::string cursor_;
    bool ended_ = false;
};

}  // namespace orvane
