/*
 * Points Qt's process-wide proxy and default TLS settings at a local service, so requests made
 * with those defaults reach it without special code. The order in start() matters: the certificate
 * files must exist before the service is started with them, and its port must be known before the
 * proxy is set.
 */
#include "DownloadPageService.h"

#include <cstdlib>
#include <stdexcept>

#include <QFile>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "AppUpdateConfiguration.h"

namespace orvane::testing {

std::unique_ptr<DownloadPageService> DownloadPageService::start() {
    std::unique_ptr<DownloadPageService> s(new DownloadPageService());
    const std::string host = AppUpdateConfiguration::downloads().host().toStdString();
    const auto cert = s->dir_.path() / "cert.pem";
    const auto key = s->dir_.path() / "key.pem";
    // -nodes leaves the key without a passphrase, so it can be loaded unattended. The host is also
    // given as subjectAltName, where host name checks look.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + host +
                                " -addext subjectAltName=DNS:" + host + " -keyout '" + key.string() + "' -out '" +
                                cert.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return nullptr;

    vesk::testing::TestService::Options options;
    options.extra_args = {"--tls-cert", cert.string(), "--tls-key", key.string()};
    auto service = vesk::testing::TestService::start(options);
    if (!service) return nullptr;
    s->service_ = std::move(*service);

    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(s->service_->port())));
    QFile pem(QString::fromStdString(cert.string()));
    if (!pem.open(QIODevice::ReadOnly)) return nullptr;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Added to the default authorities rather than replacing them.
    tls.addCaCertificates(QSslCertificate::fromData(pem.readAll(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(tls);
    return s;
}

// The proxy is process-wide; without this, later requests would still be sent to this service's
// port.
DownloadPageService::~DownloadPageService() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }

void DownloadPageService::setRelease(const std::string& release) {
    // Sends null for the key that setPage() fills, since the release mark belongs to the built-in
    // page.
    if (!service_->set_config({{"release", release}, {"clientsPage", nullptr}}))
        throw std::runtime_error("config failed");
}

void DownloadPageService::setPage(const std::string& page) {
    if (!service_->set_config({{"clientsPage", page}})) throw std::runtime_error("config failed");
}

}  // namespace orvane::testing
