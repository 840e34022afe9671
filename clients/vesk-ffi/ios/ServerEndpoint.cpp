/*
 * Settles the server address of a launch and decides whether credentials may be sent to a given
 * address. Both answers go through acceptanceServer, which reads the environment anew on each
 * call, so changing the variables later changes them.
 */
#include "ServerEndpoint.h"

#include <cstdlib>
#include <regex>
#include <string_view>

#include <QString>
#include <QUrl>

#include "BuildSettings.h"

namespace orvane::endpoint {

std::optional<std::string> acceptanceServer() {
#ifdef ORV_ACCEPTANCE_HOOKS
    const char* acceptance = std::getenv("ORV_IOS_ACCEPTANCE");
    if (!acceptance || std::string_view(acceptance) != "1") return std::nullopt;
    const char* server = std::getenv("ORV_IOS_TEST_SERVER");
    if (!server) return std::nullopt;
    // Plain HTTP to this machine only: scheme, host and port exactly, nothing else.
    static const std::regex loopback("http://127\\.0\\.0\\.1:([0-9]{1,5})");
    std::cmatch m;
    // The pattern admits at most five digits, so std::stoi cannot overflow; the port limit is
    // checked here: 65535 passes, 99999 gives none.
    if (!std::regex_match(server, m, loopback) || std::stoi(m[1].str()) > 65535) return std::nullopt;
    return std::string(server);
#else
    return std::nullopt;
#endif
}

std::string current() { return acceptanceServer().value_or(build::defaultServer); }

bool mayCarryCredentials(const std::string& server) {
    const QUrl url(QString::fromStdString(server), QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty()) return true;
    const auto acceptance = acceptanceServer();
    return acceptance && server == *acceptance;
}

}  // namespace orvane::endpoint
