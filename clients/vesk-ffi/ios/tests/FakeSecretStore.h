// A keychain store in memory whose calls can be scripted to answer a status, for the failure
// paths a real Secret Service cannot be made to take on demand.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "Platform/SecretStore.h"

namespace orvane::testing {

class FakeSecretStore final : public SecretStore {
public:
    enum class Call { copy, update, add, remove };

    // The next call of this kind answers `status` (without touching the items).
    void script(Call call, Status status) { scripted_[call].push_back(status); }

    Read copy(const std::string& service, const std::string& account) override {
        calls.push_back(Call::copy);
        if (auto s = next(Call::copy)) return {*s, std::nullopt, "scripted"};
        auto it = items.find({service, account});
        if (it == items.end()) return {itemNotFound, std::nullopt, {}};
        return {success, it->second, {}};
    }
    Outcome update(const std::string& service, const std::string& account, const std::string& data) override {
        calls.push_back(Call::update);
        if (auto s = next(Call::update)) return {*s, "scripted"};
        auto it = items.find({service, account});
        if (it == items.end()) return {itemNotFound, {}};
        it->second = data;
        return {};
    }
    Outcome add(const std::string& service, const std::string& account, const std::string& data) override {
        calls.push_back(Call::add);
        if (auto s = next(Call::add)) return {*s, "scripted"};
        items[{service, account}] = data;
        return {};
    }
    Outcome remove(const std::string& service, const std::string& account) override {
        calls.push_back(Call::remove);
        if (auto s = next(Call::remove)) return {*s, "scripted"};
        return {items.erase({service, account}) ? success : itemNotFound, {}};
    }

    std::map<std::pair<std::string, std::string>, std::string> items;
    std::vector<Call> calls;

private:
    std::optional<Status> next(Call call) {
        auto& queue = scripted_[call];
        if (queue.empty()) return std::nullopt;
        Status s = queue.front();
        queue.pop_front();
        return s;
    }
    std::map<Call, std::deque<Status>> scripted_;
};

}  // namespace orvane::testing
