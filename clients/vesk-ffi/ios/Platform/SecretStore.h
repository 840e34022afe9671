// The keychain: one store of small secret items, each named by a service and an account.
//
// Every call is synchronous and answers with a status in the keychain's own codes: `success`,
// `itemNotFound` when there is no such item, `locked` while the keychain cannot be opened because
// it is locked, or `unavailable` for any other failure (no keychain service, or a failure of it);
// nothing is retried here. A failure carries the store's own words for the log.
// `KeychainStore` keeps the items in the platform's secret service through QtKeychain (on Linux
// the Secret Service of the session bus); it never falls back to a plain file, so without a
// reachable secret service every call fails. Tests use a scripted store behind the same interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

class SecretStore {
public:
    using Status = std::int64_t;
    static constexpr Status success = 0;
    static constexpr Status itemNotFound = -25300;
    // The keychain is locked: interaction is not allowed until it is unlocked.
    static constexpr Status locked = -25308;
    // No keychain is available, or it failed otherwise: the keychain's general failure.
    static constexpr Status unavailable = -25291;

    struct Read {
        Status status = success;
        // The item's data; set exactly when the status is success.
        std::optional<std::string> data;
        // The store's own words on a failure, for the log.
        std::string detail;
    };
    struct Outcome {
        Status status = success;
        std::string detail;
    };

    virtual ~SecretStore() = default;
    virtual Read copy(const std::string& service, const std::string& account) = 0;
    // Replaces the data of an existing item; `itemNotFound` when there is none.
    virtual Outcome update(const std::string& service, const std::string& account, const std::string& data) = 0;
    // Adds a new item.
    virtual Outcome add(const std::string& service, const std::string& account, const std::string& data) = 0;
    virtual Outcome remove(const std::string& service, const std::string& account) = 0;
};

// The platform's secret service through QtKeychain. Calls wait for their job in a local event
// loop, so they need a QCoreApplication and must be made on a thread that runs one (the main
// thread). A locked collection (its unlocking refused or impossible) is `locked`, also where
// QtKeychain reports a read of it as "not found"; every other failure of QtKeychain, "no Secret
// Service" among them, is `unavailable`, with QtKeychain's text.
class KeychainStore final : public SecretStore {
public:
    Read copy(const std::string& service, const std::string& account) override;
    Outcome update(const std::string& service, const std::string& account, const std::string& data) override;
    Outcome add(const std::string& service, const std::string& account, const std::string& data) override;
    Outcome remove(const std::string& service, const std::string& account) override;
};

}  // namespace orvane
