#include "MirelanePlatform/sim/SimAccountAdmin.h"

#include <set>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

std::optional<std::string> SimAccountAdmin::takeFailure(Operation operation) {
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    const AccountToolFailure failure = std::move(it->second);
    failures_.erase(it);
    return describeAccountToolFailure(operation == Operation::create ? kCreateTool : kDemoteTool, failure);
}

std::expected<void, std::string> SimAccountAdmin::create(const NewAccount& account) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure(Operation::create)) return std::unexpected(*failure);
    if (accounts_.contains(account.name)) {
        return std::unexpected(describeAccountToolFailure(
            kCreateTool, {.standardError = "user " + account.name + " already exists\n"}));
    }
    accounts_[account.name] = {account.fullName, account.administrator != misbehaving_};
    creations_.push_back({account.name, account.fullName, account.password, account.administrator});
    return {};
}

std::expected<void, std::string> SimAccountAdmin::demote(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure(Operation::demote)) return std::unexpected(*failure);
    auto it = accounts_.find(name);
    if (it == accounts_.end()) {
        return std::unexpected(describeAccountToolFailure(kDemoteTool, {.standardError = "no such user " + name + "\n"}));
    }
    if (!misbehaving_) it->second.administrator = false;
    demotions_.push_back(name);
    return {};
}

bool SimAccountAdmin::exists(const std::string& name) {
    std::lock_guard lock(mutex_);
    return accounts_.contains(name);
}

std::optional<std::vector<std::string>> SimAccountAdmin::admins() {
    std::lock_guard lock(mutex_);
    if (adminGroupUnreadable_) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [name, account] : accounts_) {
        if (account.administrator) out.push_back(name);
    }
    return out;
}

DirectoryToolRun SimAccountAdmin::directoryTool(const std::vector<std::string>& arguments) {
    std::map<std::string, DirectoryAccount> listed;
    std::set<std::string> administrators;
    bool unreadable = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, account] : accounts_) {
            listed[name] = {name, account.fullName, std::string("/bin/zsh")};
            if (account.administrator) administrators.insert(name);
        }
        unreadable = adminGroupUnreadable_;
    }
    if (auto script = simcontrol::readScript(kFacility)) {
        const auto parsed = nlohmann::json::parse(*script, nullptr, false);
        if (!parsed.is_object()) {
            simcontrol::appendLog(kFacility, "script is not a JSON object; ignored");
        } else {
            for (const auto& [name, entry] : parsed.items()) {
                if (!entry.is_object()) continue;
                DirectoryAccount account{name, {}, std::nullopt};
                if (auto it = entry.find("fullName"); it != entry.end() && it->is_string()) {
                    account.realName = it->get<std::string>();
                }
                if (auto it = entry.find("shell"); it != entry.end() && it->is_string()) {
                    account.shell = it->get<std::string>();
                }
                administrators.erase(name);
                if (auto it = entry.find("administrator"); it != entry.end() && it->is_boolean() && it->get<bool>()) {
                    administrators.insert(name);
                }
                listed[name] = std::move(account);
            }
        }
    }
    std::vector<DirectoryAccount> accounts;
    for (auto& [name, account] : listed) accounts.push_back(std::move(account));
    std::optional<std::vector<std::string>> admins;
    if (!unreadable) admins = std::vector<std::string>(administrators.begin(), administrators.end());
    return answerDirectoryQuery(accounts, admins, arguments);
}

void SimAccountAdmin::addAccount(const std::string& name, const std::string& fullName, bool administrator) {
    std::lock_guard lock(mutex_);
    accounts_[name] = {fullName, administrator};
}

void SimAccountAdmin::failNext(Operation operation, AccountToolFailure failure) {
    std::lock_guard lock(mutex_);
    failures_[operation] = std::move(failure);
}

void SimAccountAdmin::setAdminGroupUnreadable(bool unreadable) {
    std::lock_guard lock(mutex_);
    adminGroupUnreadable_ = unreadable;
}

void SimAccountAdmin::setMisbehaving(bool misbehaving) {
    std::lock_guard lock(mutex_);
    misbehaving_ = misbehaving;
}

std::map<std::string, SimAccountAdmin::Account> SimAccountAdmin::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

std::vector<SimAccountAdmin::Creation> SimAccountAdmin::creations() const {
    std::lock_guard lock(mutex_);
    return creations_;
}

std::vector<std::string> SimAccountAdmin::demotions() const {
    std::lock_guard lock(mutex_);
    return demotions_;
}

}  // namespace mirelane
