#include "MirelanePlatform/sim/SimAccountAdmin.h"

#include <set>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

constexpr const char* kDefaultShell = "/bin/zsh";

bool isSystemAccount(const std::string& name) { return name == "root" || name == "daemon" || name == "nobody"; }

}  // namespace

SimAccountAdmin::SimAccountAdmin(Storage storage) : storage_(storage) {}

std::map<std::string, SimAccountAdmin::StoredAccount> SimAccountAdmin::loadStore() const {
    std::map<std::string, StoredAccount> store;
    auto text = simcontrol::readScript(kFacility);
    if (!text) return store;
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) {
        simcontrol::appendLog(kFacility, "accounts file is not a JSON object; read as no accounts");
        return store;
    }
    for (const auto& [name, entry] : parsed.items()) {
        if (!entry.is_object()) continue;
        StoredAccount account;
        if (auto it = entry.find("fullName"); it != entry.end() && it->is_string()) account.fullName = it->get<std::string>();
        if (auto it = entry.find("administrator"); it != entry.end() && it->is_boolean()) {
            account.administrator = it->get<bool>();
        }
        if (auto it = entry.find("shell"); it != entry.end() && it->is_string()) account.shell = it->get<std::string>();
        store[name] = std::move(account);
    }
    return store;
}

std::expected<void, std::string> SimAccountAdmin::saveStore(const std::map<std::string, StoredAccount>& store,
                                                            const char* tool) const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, account] : store) {
        nlohmann::json entry{{"fullName", account.fullName}, {"administrator", account.administrator}};
        if (account.shell) entry["shell"] = *account.shell;
        out[name] = std::move(entry);
    }
    const auto folder = simcontrol::folder();
    std::error_code ec;
    // On the real root the store is kept only where its folder already
    // exists, so a sim never litters a real system.
    if (!std::filesystem::is_directory(folder, ec)) {
        if (!Paths::isSandboxed()) return std::unexpected(std::string(tool) + ": no account store at " + folder.string());
        if (auto made = files::makeDirectories(folder, 0755); !made) {
            return std::unexpected(std::string(tool) + ": " + made.error().message());
        }
    }
    const std::string text = out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto written = files::writeFileAtomically(simcontrol::scriptPath(kFacility), text, 0644); !written) {
        return std::unexpected(std::string(tool) + ": " + written.error().message());
    }
    return {};
}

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
    if (storage_ == Storage::file) {
        auto store = loadStore();
        if (store.contains(account.name) || isSystemAccount(account.name)) {
            return std::unexpected(describeAccountToolFailure(
                kCreateTool, {.standardError = "user " + account.name + " already exists\n"}));
        }
        store[account.name] = {account.fullName, account.administrator != misbehaving_, std::string(kDefaultShell)};
        if (auto saved = saveStore(store, kCreateTool); !saved) return saved;
        simcontrol::appendLog(kFacility, "created " + std::string(account.administrator ? "administrator " : "standard ") +
                                             account.name);
        creations_.push_back({account.name, account.fullName, account.password, account.administrator});
        return {};
    }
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
    if (storage_ == Storage::file) {
        auto store = loadStore();
        auto found = store.find(name);
        if (found == store.end()) {
            return std::unexpected(describeAccountToolFailure(kDemoteTool, {.standardError = "no such user " + name + "\n"}));
        }
        if (!misbehaving_) found->second.administrator = false;
        if (auto saved = saveStore(store, kDemoteTool); !saved) return saved;
        simcontrol::appendLog(kFacility, "demoted " + name);
        demotions_.push_back(name);
        return {};
    }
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
    if (storage_ == Storage::file) return isSystemAccount(name) || loadStore().contains(name);
    return accounts_.contains(name);
}

std::optional<std::vector<std::string>> SimAccountAdmin::admins() {
    std::lock_guard lock(mutex_);
    if (adminGroupUnreadable_) return std::nullopt;
    std::vector<std::string> out;
    if (storage_ == Storage::file) {
        for (const auto& [name, account] : loadStore()) {
            if (account.administrator) out.push_back(name);
        }
        return out;
    }
    for (const auto& [name, account] : accounts_) {
        if (account.administrator) out.push_back(name);
    }
    return out;
}

DirectoryToolRun SimAccountAdmin::directoryTool(const std::vector<std::string>& arguments) {
    if (storage_ == Storage::file) {
        std::vector<DirectoryAccount> accounts;
        std::vector<std::string> administrators;
        bool unreadable = false;
        {
            std::lock_guard lock(mutex_);
            unreadable = adminGroupUnreadable_;
        }
        for (const auto& [name, account] : loadStore()) {
            accounts.push_back({name, account.fullName, account.shell});
            if (account.administrator) administrators.push_back(name);
        }
        std::optional<std::vector<std::string>> admins;
        if (!unreadable) admins = std::move(administrators);
        return answerDirectoryQuery(accounts, admins, arguments);
    }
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
    if (storage_ == Storage::file) {
        auto store = loadStore();
        store[name] = {fullName, administrator, std::string(kDefaultShell)};
        (void)saveStore(store, kCreateTool);
        return;
    }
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
    if (storage_ == Storage::file) {
        std::map<std::string, Account> out;
        for (const auto& [name, account] : loadStore()) out[name] = {account.fullName, account.administrator};
        return out;
    }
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
