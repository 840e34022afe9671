/*
 * Runs GET requests whose bodies are capped while they arrive. Each reply has an entry in pending_
 * holding its partial body and callback, and the signal handlers look it up again each time
 * because it may be gone. Every end of a request, an abort for size included, goes through finish,
 * which removes the entry before calling back. Only the destructor bypasses that path.
 */
#include "Platform/HttpFetch.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace orvane {

namespace {

// A cookie jar that keeps nothing.
class NoCookies final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

}  // namespace

HttpSession::HttpSession(std::chrono::milliseconds timeout)
    : timeout_(timeout), manager_(std::make_unique<QNetworkAccessManager>()) {
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_->setTransferTimeout(static_cast<int>(timeout_.count()));
    manager_->setCookieJar(new NoCookies(manager_.get()));
    manager_->setCache(nullptr);
}

HttpSession::~HttpSession() {
    // The callbacks go with this local map. Disconnecting before the abort keeps its finished
    // signal from reaching finish in a session that is being destroyed.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [reply, p] : pending) {
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
}

void HttpSession::get(const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers, qint64 maxBody,
                      Done done) {
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    QNetworkReply* reply = manager_->get(request);
    pending_.emplace(reply, Pending{maxBody, {}, false, std::move(done)});

    auto overLimit = [this, reply] {
        auto it = pending_.find(reply);
        if (it == pending_.end() || it->second.oversized) return;
        // Set before the abort, which can emit finished before it returns: finish then reads the
        // flag and erases the entry, so no reference into the entry may be used afterwards.
        it->second.oversized = true;
        reply->abort();  // finished follows
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply, overLimit] {
        auto it = pending_.find(reply);
        if (it == pending_.end()) return;
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // Without a usable Content-Length nothing is decided here, and the count of arriving bytes
        // decides instead.
        if (known && length > it->second.maxBody) overLimit();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply, overLimit] {
        auto it = pending_.find(reply);
        if (it == pending_.end() || it->second.oversized) return;
        Pending& p = it->second;
        const qint64 room = p.maxBody - p.body.size();
        // One byte more than the room left is enough to prove an excess: with maxBody 10 and 8
        // bytes held, up to 3 are read, and 11 is over the limit.
        p.body += reply->read(room + 1);
        if (p.body.size() > p.maxBody) overLimit();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] { finish(reply); });
}

void HttpSession::finish(QNetworkReply* reply) {
    auto it = pending_.find(reply);
    if (it == pending_.end()) return;
    Pending p = std::move(it->second);
    // Erased before the callback runs, so that it may start another get on a map that no longer
    // holds this request.
    pending_.erase(it);
    reply->deleteLater();

    HttpResult result;
    result.oversized = p.oversized;
    if (!p.oversized) {
        // Picks up bytes that no readyRead has taken yet, under the same limit.
        const qint64 room = p.maxBody - p.body.size();
        p.body += reply->read(room + 1);
        if (p.body.size() > p.maxBody) result.oversized = true;
    }
    result.body = std::move(p.body);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status exists once an HTTP reply has arrived, so a 404 is a result with headers, while a
    // refused connection is a transport failure.
    if (status.isValid()) {
        result.status = status.toInt();
        for (const auto& [name, value] : reply->rawHeaderPairs())
            result.headers[name.toLower().toStdString()] = value.toStdString();
    } else {
        result.transportFailure = true;
        result.error = reply->errorString().toStdString();
    }
    p.done(std::move(result));
}

}  // namespace orvane
