#include "Platform/SecretStore.h"

#include <QEventLoop>
#include <QString>

#if defined(__linux__)
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#endif

#include <qt6keychain/keychain.h>

namespace orvane {

namespace {

// Runs one job to its end and gives its status.
SecretStore::Status run(QKeychain::Job& job, std::string& detail) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);  // a secret never goes to a plain settings file
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    switch (job.error()) {
        case QKeychain::NoError: return SecretStore::success;
        case QKeychain::EntryNotFound: return SecretStore::itemNotFound;
        default: break;
    }
    detail = job.errorString().toStdString();
    // QtKeychain reports a locked collection as access denied (by the user, when its unlock
    // prompt was dismissed).
    const QKeychain::Error error = job.error();
    if (error == QKeychain::AccessDenied || error == QKeychain::AccessDeniedByUser) return SecretStore::locked;
    return SecretStore::unavailable;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Whether the Secret Service's default collection, where QtKeychain keeps its items, is locked.
// QtKeychain answers "not found" for an item of a locked collection that could not be unlocked,
// which would read as having no account at all.
bool defaultCollectionLocked() {
#if defined(__linux__)
    const QString service = QStringLiteral("org.freedesktop.secrets");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusInterface secrets(service, QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"), bus);
    if (!secrets.isValid()) return false;
    QDBusReply<QDBusObjectPath> alias = secrets.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    if (!alias.isValid() || alias.value().path() == QStringLiteral("/")) return false;
    QDBusInterface collection(service, alias.value().path(), QStringLiteral("org.freedesktop.Secret.Collection"), bus);
    return collection.isValid() && collection.property("Locked").toBool();
#else
    return false;
#endif
}

}  // namespace

SecretStore::Read KeychainStore::copy(const std::string& service, const std::string& account) {
    QKeychain::ReadPasswordJob job(q(service));
    job.setKey(q(account));
    Read out;
    out.status = run(job, out.detail);
    if (out.status == itemNotFound && defaultCollectionLocked()) {
        out.status = locked;
        out.detail = "the Secret Service's collection is locked";
    }
    if (out.status == success) {
        const QByteArray bytes = job.binaryData();
        out.data = std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return out;
}

SecretStore::Outcome KeychainStore::update(const std::string& service, const std::string& account,
                                           const std::string& data) {
    // The secret service replaces an item on writing; an update must not create one.
    Read existing = copy(service, account);
    if (existing.status != success) return {existing.status, existing.detail};
    return add(service, account, data);
}

SecretStore::Outcome KeychainStore::add(const std::string& service, const std::string& account,
                                        const std::string& data) {
    QKeychain::WritePasswordJob job(q(service));
    job.setKey(q(account));
    job.setBinaryData(QByteArray(data.data(), static_cast<qsizetype>(data.size())));
    Outcome out;
    out.status = run(job, out.detail);
    return out;
}

SecretStore::Outcome KeychainStore::remove(const std::string& service, const std::string& account) {
    QKeychain::DeletePasswordJob job(q(service));
    job.setKey(q(account));
    Outcome out;
    out.status = run(job, out.detail);
    return out;
}

}  // namespace orvane
