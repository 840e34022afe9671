// The app's own small HTTP requests (the change feed, the update check), over QNetworkAccessManager
// on the main thread.
//
// A `HttpSession` is one ephemeral session: its own network manager that follows no redirect
// (a 3xx reply is the reply), keeps no cookie, uses no cache and gives each request a transfer
// time-out. Destroying the session aborts whatever it still has in flight; no callback runs after.
// A GET reads at most `maxBody` bytes of the reply: a longer body (by its Content-Length or by what
// arrives) is aborted at once and reported as `oversized`, never read further.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QUrl>

class QNetworkReply;

namespace orvane {

struct HttpResult {
    // No HTTP reply arrived (connection failure, time-out, TLS failure); `error` says why.
    bool transportFailure = false;
    int status = 0;
    // Reply headers, names lower-cased.
    std::map<std::string, std::string> headers;
    QByteArray body;
    // The body was longer than allowed; `body` holds what arrived before the abort.
    bool oversized = false;
    std::string error;

    std::optional<std::string> header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

class HttpSession {
public:
    explicit HttpSession(std::chrono::milliseconds timeout);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    using Done = std::function<void(HttpResult)>;
    // Starts one GET; `done` runs once on this thread when it ends, unless the session is destroyed
    // first.
    void get(const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers, qint64 maxBody, Done done);

private:
    void finish(QNetworkReply* reply);
    struct Pending {
        qint64 maxBody;
        QByteArray body;
        bool oversized = false;
        Done done;
    };
    std::chrono::milliseconds timeout_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::map<QNetworkReply*, Pending> pending_;
};

}  // namespace orvane
