/*
 * Tells whether the website offers a newer build than the installed one. The check fetches the
 * downloads page and hands the reply to judge, which reads the release mark out of the page and
 * the build number out of the installed info, then compares the two numbers. A failed request, an
 * unreadable page or an unusable installed build all end in the same unavailable result. Judging
 * uses only its two arguments, so it can run without a network.
 */
#include "AppUpdateConfiguration.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include <QStringDecoder>

#include "BuildSettings.h"

namespace orvane {

namespace {

// Matched byte for byte, so a page with other spacing or attribute order counts as having no
// release.
constexpr std::string_view markOpening = "<meta name=\"orvane-client-release\" content=\"";
constexpr std::string_view markClosing = "\">";

// Splits at every `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        // Without a further separator, at is npos and substr takes the rest, so an empty text
        // still gives one empty piece.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// A whole text as a base-10 signed 64-bit integer with an optional "+" or "-" sign.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    // from_chars accepts a leading minus but no plus, so the plus is dropped first.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12a", which from_chars would otherwise read as
    // 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool versionComponent(std::string_view piece) {
    if (piece.empty()) return false;
    for (char c : piece)
        if (c < '0' || c > '9') return false;
    // The 16-bit type sets the range: "65535" passes and "65536" fails with an out-of-range error.
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    return ec == std::errc() && end == piece.data() + piece.size();
}

std::optional<QString> stringValue(const QVariantMap& info, const char* key) {
    auto it = info.constFind(QString::fromLatin1(key));
    // A value of another type, such as a number, counts as missing and is not converted.
    if (it == info.constEnd() || it->typeId() != QMetaType::QString) return std::nullopt;
    return it->toString();
}

}  // namespace

const QUrl& AppUpdateConfiguration::downloads() {
    static const QUrl url(QString::fromUtf8(build::defaultServer) + QStringLiteral("/clients/"));
    return url;
}

QVariantMap AppUpdateConfiguration::mainBundleInfo() {
    return {{QString::fromLatin1(versionKey), QString::fromUtf8(build::shortVersion)},
            {QString::fromLatin1(buildKey), QString::fromUtf8(build::buildNumber)}};
}

std::string AppUpdateConfiguration::installedLabel(const QVariantMap& info) {
    const std::string version = stringValue(info, versionKey).value_or(QStringLiteral("未知")).toStdString();
    const std::string build = stringValue(info, buildKey).value_or(QStringLiteral("未知")).toStdString();
    return "版本 " + version + "（构建 " + build + "）";
}

std::optional<AppUpdateConfiguration::Release> AppUpdateConfiguration::websiteRelease(std::string_view page) {
    const std::size_t opening = page.find(markOpening);
    if (opening == std::string_view::npos) return std::nullopt;
    const std::size_t start = opening + markOpening.size();
    const std::size_t closing = page.find(markClosing, start);
    if (closing == std::string_view::npos) return std::nullopt;
    // "1.4.2+87" gives "1.4.2" and "87"; a second plus gives three pieces and is refused.
    const auto halves = split(page.substr(start, closing - start), '+');
    if (halves.size() != 2) return std::nullopt;
    const auto build = signedDecimal(halves[1]);
    if (!build || *build <= 0) return std::nullopt;
    const auto components = split(halves[0], '.');
    if (components.size() != 3) return std::nullopt;
    for (std::string_view c : components)
        if (!versionComponent(c)) return std::nullopt;
    // The pieces are views into the page, so the version is copied to outlive it.
    return Release{std::string(halves[0]), *build};
}

std::optional<std::int64_t> AppUpdateConfiguration::installedBuild(const QVariantMap& info) {
    const auto text = stringValue(info, buildKey);
    if (!text || text->isEmpty()) return std::nullopt;
    const auto value = signedDecimal(text->toStdString());
    if (!value || *value < 1) return std::nullopt;
    return value;
}

AppUpdateConfiguration::Result AppUpdateConfiguration::judge(const QVariantMap& installed, const HttpResult& reply) {
    if (reply.transportFailure || reply.status != 200 || reply.oversized || reply.body.size() > pageLimit)
        return Result::unavailable();
    // The decoder works only when its result is converted to a QString, so the discarded
    // conversion is what makes hasError meaningful.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8(reply.body));
    if (utf8.hasError()) return Result::unavailable();
    const auto release =
        websiteRelease(std::string_view(reply.body.constData(), static_cast<std::size_t>(reply.body.size())));
    if (!release) return Result::unavailable();
    const auto build = installedBuild(installed);
    if (!build) return Result::unavailable();
    // Only build numbers decide. With "1.4.2+87" on the page, installed build 87 or 90 is current,
    // while 86 is offered "1.4.2".
    if (*build >= release->build) return Result::current();
    return Result::available(release->version);
}

std::unique_ptr<HttpSession> AppUpdateConfiguration::makeSession() {
    return std::make_unique<HttpSession>(std::chrono::milliseconds(timeoutMs));
}

void AppUpdateConfiguration::check(const QVariantMap& installed, HttpSession& session,
                                   std::function<void(Result)> done) {
    // The callback holds its own copy of the installed info, so it does not depend on the caller's
    // map when the reply arrives.
    session.get(downloads(), {}, pageLimit,
                [installed, done = std::move(done)](HttpResult reply) { done(judge(installed, reply)); });
}

}  // namespace orvane
