/*
 * Long-polls the server for a change cursor and calls back when it moves. Each poll sends one
 * request, the reply is judged by a function without state, and the resulting step either arms the
 * single-shot timer for the next poll or ends the feed. The cursor is kept across retries, so a
 * change during an outage still shows as a different cursor afterwards. Once the ended flag is set
 * it stays set, and start, poll and handle all return early on it.
 */
#include "ChangeFeed.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "ServerEndpoint.h"

namespace orvane {

namespace feed {

// For example "120" gives 60, "0" and "-5" give 1, and "+5" gives 5. "5 s", "+-5" and a number too
// large for long long give retrySeconds.
int retryAfterSeconds(std::optional<std::string_view> header, int retrySeconds) {
    if (!header || header->empty()) return retrySeconds;
    std::string_view text = *header;
    if (text.front() == '+') {  // from_chars takes "-" but not "+"
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return retrySeconds;
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end pointer must reach the end
    // of the text for the whole value to count.
    if (ec != std::errc() || end != text.data() + text.size()) return retrySeconds;
    return static_cast<int>(std::clamp<long long>(value, 1, 60));
}

bool validCursor(std::string_view cursor) {
    return cursor.size() == 32 &&
           std::all_of(cursor.begin(), cursor.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order of the checks matters: a transport failure is taken before its status is looked at,
// and overload statuses before the general test that ends the poll on anything but 200.
FeedStep assess(const HttpResult& reply, int retrySeconds, int pauseSeconds) {
    using Kind = FeedStep::Kind;
    if (reply.transportFailure) return {Kind::retry, retrySeconds, {}};
    const int s = reply.status;
    if (s == 408 || s == 429 || (s >= 500 && s <= 599))
        return {Kind::retry, retryAfterSeconds(reply.header("retry-after"), retrySeconds), {}};
    if (s != 200 || reply.oversized || reply.body.size() > static_cast<qsizetype>(maxBody)) return {Kind::end, 0, {}};
    // With exceptions turned off, a broken body yields a discarded value instead of throwing.
    const nlohmann::json value = nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
    // A bare scalar such as 42 is retried like an unparsable body, while an array is well-formed
    // JSON of the wrong shape and ends the poll.
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return {Kind::retry, retrySeconds, {}};
    if (!value.is_object()) return {Kind::end, 0, {}};
    auto cursor = value.find("cursor");
    if (cursor == value.end() || !cursor->is_string() || !validCursor(cursor->get<std::string>())) return {Kind::end, 0, {}};
    int seconds = pauseSeconds;
    if (auto after = value.find("retryAfter"); after != value.end() && after->is_number_integer()) {
        const auto n = after->get<std::int64_t>();
        // The minimum is taken before the narrowing cast, so a huge number becomes 60 rather than
        // overflowing int. Zero and negative values leave the normal pause in place.
        if (n > 0) seconds = static_cast<int>(std::min<std::int64_t>(n, 60));
    }
    return {Kind::good, seconds, cursor->get<std::string>()};
}

}  // namespace feed

ChangeFeed::ChangeFeed(const PhoneAccount& account, const SessionTimings& timings, std::function<void()> changed)
    : account_(account), timings_(timings), changed_(std::move(changed)) {
    authorization_ = "Basic " + QByteArray::fromStdString(account_.username + ":" + account_.password).toBase64();
    pause_.setSingleShot(true);
    pause_.setTimerType(Qt::PreciseTimer);  // a wait never ends before its time
    connect(&pause_, &QTimer::timeout, this, &ChangeFeed::poll);
}

ChangeFeed::~ChangeFeed() = default;

void ChangeFeed::stop() {
    ended_ = true;
    pause_.stop();
}

void ChangeFeed::start() {
    // A second start is ignored, and a stopped feed cannot be started again.
    if (session_ || ended_) return;
    // The credentials go only over TLS, or to the acceptance server of this launch.
    if (!endpoint::mayCarryCredentials(account_.server)) return end();
    session_ = std::make_unique<HttpSession>(timings_.feedTimeout);
    poll();
}

void ChangeFeed::poll() {
    if (ended_) return;
    // The cursor needs no escaping in the query, because only 32 hexadecimal characters ever pass
    // validCursor.
    const std::string text =
        account_.server + "/api/dav/" + (cursor_.empty() ? std::string("?wait=0") : "?wait=20&cursor=" + cursor_);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return end();
    session_->get(url,
                  {{"Authorization", authorization_},
                   {"X-Tavrin-DAV-Changes", "cursor-v1"},
                   {"Accept", "application/json"}},
                  static_cast<qint64>(feed::maxBody), [this](HttpResult reply) { handle(std::move(reply)); });
}

void ChangeFeed::handle(HttpResult reply) {
    // A reply that arrives after stop is dropped here.
    if (ended_) return;
    const FeedStep step = feed::assess(reply, timings_.feedRetrySeconds, timings_.feedPauseSeconds);
    switch (step.kind) {
        case FeedStep::Kind::end: return end();
        case FeedStep::Kind::retry: return wait(step.seconds);
        case FeedStep::Kind::good: {
            // An empty cursor means this is the first good reply, which sets the baseline and
            // reports nothing.
            const bool moved = !cursor_.empty() && cursor_ != step.cursor;
            cursor_ = step.cursor;
            // The timer is armed before the callback runs, so a stop called from the callback also
            // cancels this wait.
            wait(step.seconds);
            if (moved && changed_) changed_();  // last: the callback may stop this feed
            return;
        }
    }
}

// The seconds are counted in units of timings_.feedSecond, so that setting scales every wait.
void ChangeFeed::wait(int seconds) { pause_.start(timings_.feedSecond * seconds); }

void ChangeFeed::end() {
    ended_ = true;
    pause_.stop();
    // Ended from inside a reply's callback: the session goes once that callback has returned.
    if (session_) QObject::connect(this, &QObject::destroyed, [s = session_.release()] { delete s; });
}

}  // namespace orvane
