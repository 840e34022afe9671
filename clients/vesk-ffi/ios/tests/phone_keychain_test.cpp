// The account's keychain item in a real Secret Service (started for this run by
// with_secret_service.sh): the store's statuses, and the vault over it.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QProcess>

#include "FolderAccess.h"
#include "Platform/SecretStore.h"

namespace orvane {
namespace {

const PhoneAccount ALICE{"https://sync.example", "alice", " pa\"ss\nword ", "42"};

// The run without a Secret Service (a second CTest entry) sets this.
bool withoutService() { return std::getenv("ORV_TEST_NO_SECRET_SERVICE") != nullptr; }
// The run that locks its Secret Service's collection (a third CTest entry) sets this.
bool lockedRun() { return std::getenv("ORV_TEST_LOCK_SECRET_SERVICE") != nullptr; }

TEST(KeychainStore, AnswersNotFoundForAMissingItemAndKeepsOneItem) {
    if (withoutService() || lockedRun()) GTEST_SKIP();
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run through with_secret_service.sh";
    KeychainStore store;
    const std::string service = "net.orvane.phone.test.sync";
    const SecretStore::Status cleared = store.remove(service, "account").status;
    ASSERT_TRUE(cleared == SecretStore::success || cleared == SecretStore::itemNotFound) << cleared;
    EXPECT_EQ(store.copy(service, "account").status, SecretStore::itemNotFound);
    EXPECT_EQ(store.update(service, "account", "x").status, SecretStore::itemNotFound) << "an update creates nothing";
    EXPECT_EQ(store.copy(service, "account").status, SecretStore::itemNotFound);

    ASSERT_EQ(store.add(service, "account", "first").status, SecretStore::success);
    ASSERT_EQ(store.update(service, "account", std::string("second\0bytes", 12)).status, SecretStore::success);
    auto read = store.copy(service, "account");
    ASSERT_EQ(read.status, SecretStore::success) << read.detail;
    EXPECT_EQ(read.data, std::string("second\0bytes", 12));
    EXPECT_EQ(store.copy(service, "other").status, SecretStore::itemNotFound) << "items are named by the account too";

    ASSERT_EQ(store.remove(service, "account").status, SecretStore::success);
    EXPECT_EQ(store.copy(service, "account").status, SecretStore::itemNotFound);
}

TEST(KeychainStore, HoldsTheVaultsAccount) {
    if (withoutService() || lockedRun()) GTEST_SKIP();
    KeychainStore store;
    PhoneVault vault(store);
    ASSERT_TRUE(vault.remove());
    auto none = vault.load();
    ASSERT_TRUE(none) << none.error().debug();
    EXPECT_FALSE(*none);

    ASSERT_TRUE(vault.save(ALICE));
    PhoneAccount bob = ALICE;
    bob.username = "bob";
    ASSERT_TRUE(vault.save(bob));
    auto loaded = vault.load();
    ASSERT_TRUE(loaded) << loaded.error().debug();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, bob);

    ASSERT_TRUE(vault.remove());
    EXPECT_TRUE(vault.remove()) << "deleting again succeeds";
    loaded = vault.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
}

TEST(KeychainStore, FailsWithoutASecretService) {
    if (!withoutService()) GTEST_SKIP() << "runs as its own CTest entry, on a bus address that leads nowhere";
    KeychainStore store;
    PhoneVault vault(store);
    auto saved = vault.save(ALICE);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().domain, AppError::Domain::keychain);
    // No Secret Service is the keychain's general failure, not a locked keychain, and it carries
    // the keychain library's own words.
    EXPECT_EQ(saved.error().code, SecretStore::unavailable);
    EXPECT_FALSE(saved.error().detail.empty());
    auto loaded = vault.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, SecretStore::unavailable);
    EXPECT_EQ(vault.remove().error().code, SecretStore::unavailable);
    EXPECT_EQ(loaded.error().debug().find("pa\"ss"), std::string::npos);
    // Nothing fell back to a settings file.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(config);
    EXPECT_FALSE(std::filesystem::exists(config)) << "a secret was written to " << config;
}

TEST(KeychainStore, ALockedCollectionIsTheLockedKeychain) {
    if (!lockedRun()) GTEST_SKIP() << "runs as its own CTest entry, whose collection it locks";
    KeychainStore store;
    PhoneVault vault(store);
    ASSERT_TRUE(vault.save(ALICE));
    QProcess lock;
    lock.start("dbus-send", {"--session", "--dest=org.freedesktop.secrets", "--print-reply", "/org/freedesktop/secrets",
                             "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(lock.waitForFinished(10000));
    ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();
    auto saved = vault.save(ALICE);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().domain, AppError::Domain::keychain);
    EXPECT_EQ(saved.error().code, SecretStore::locked) << saved.error().debug();
    EXPECT_FALSE(saved.error().detail.empty());
    // Reading it is no "no account": the start shows the unlock text, not the sign-in form.
    auto loaded = vault.load();
    ASSERT_FALSE(loaded) << "a locked keychain read as no item";
    EXPECT_EQ(loaded.error().code, SecretStore::locked) << loaded.error().debug();
}

}  // namespace
}  // namespace orvane
