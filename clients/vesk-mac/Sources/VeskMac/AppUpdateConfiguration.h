// The app's version label and its check for a newer build on the service's client-download page.
//
// The page is "<default server>/clients/" (the service the app signs in to by default, never the
// signed-in account's server). It names the latest release in one HTML meta element, written
// exactly as
//     <meta name="orvane-client-release" content="VERSION+BUILD">
// where VERSION is three dot-separated decimal components of at most 65535 each (kept as text)
// and BUILD a decimal from 1 to the largest signed 64-bit value. Only builds are compared.
//
// The bundle information is a map from the two keys "CFBundleShortVersionString" (the version)
// and "CFBundleVersion" (the build number) to string values; the app's own comes from its build
// settings (`mainBundleInfo`). Nothing here keeps state of the app.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QUrl>
#include <QVariantMap>

#include "Platform/HttpFetch.h"

namespace orvane {

struct AppUpdateConfiguration {
    AppUpdateConfiguration() = delete;

    struct Result {
        enum class Kind { available, current, unavailable };
        Kind kind = Kind::unavailable;
        std::string version;  // the site's VERSION text, for `available` only
        bool operator==(const Result&) const = default;

        static Result available(std::string version) { return {Kind::available, std::move(version)}; }
        static Result current() { return {Kind::current, {}}; }
        static Result unavailable() { return {Kind::unavailable, {}}; }
    };

    struct Release {
        std::string version;
        std::int64_t build = 0;
        bool operator==(const Release&) const = default;
    };

    static constexpr const char* versionKey = "CFBundleShortVersionString";
    static constexpr const char* buildKey = "CFBundleVersion";
    // The largest page that is examined; a longer one is refused unread.
    static constexpr qint64 pageLimit = 131072;
    static constexpr int timeoutMs = 12000;

    // The client-download page: the default server followed by "/clients/". Made once.
    static const QUrl& downloads();
    // The app's bundle information, from its build settings.
    static QVariantMap mainBundleInfo();
    // "版本 " + version + "（构建 " + build + "）", with "未知" for a key that is missing or not a
    // string.
    static std::string installedLabel(const QVariantMap& info);
    // The release mark of the page: only the first occurrence of the element's opening text is
    // examined; none when it is absent or malformed.
    static std::optional<Release> websiteRelease(std::string_view page);
    // The installed build: a non-empty string value of "CFBundleVersion" that is a decimal with an
    // optional sign and a value of at least 1.
    static std::optional<std::int64_t> installedBuild(const QVariantMap& info);
    // What a fetched page says against the installed build. The session follows no redirect, so
    // a reply always comes from the address asked for; a redirect is a status other than 200.
    static Result judge(const QVariantMap& installed, const HttpResult& reply);

    // A session for checks: 12 s per request, no cache, no cookies, no redirect followed.
    static std::unique_ptr<HttpSession> makeSession();
    // Loads `downloads` with `session` (GET, no extra headers, at most `pageLimit` bytes: a longer
    // page is refused unread) and calls `done` once with the result on the session's thread. Every
    // failure gives `unavailable`. Destroying the session first aborts the check, and `done` is
    // then never called.
    static void check(const QVariantMap& installed, HttpSession& session, std::function<void(Result)> done);
};

}  // namespace orvane
