#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "MirelanePlatform/AccountAdmin.h"

namespace mirelane {

// Local accounts kept in memory (the default) or in
// "<root>/var/db/mirelane/sim/accounts.json" (Storage::file, what the
// programs' platform sets use): records what the system would have done and
// can be scripted to fail. Starts with no accounts.
//
// With the file as its store, every call reads the file afresh and every
// change rewrites it atomically, so the app lists what the daemon created or
// demoted and a shell user or test may add accounts with an editor. The
// system accounts every Mac has ("root", "daemon", "nobody") exist without
// being in the file, so nobody can create an account of those names.
//
// In memory, its directory answers
// (what dscl prints) cover the accounts in memory, with the login shell
// "/bin/zsh", and those a shell user or test lists in
// "<root>/var/db/mirelane/sim/accounts.json", read at each call, which win:
//   {"<name>": {"fullName": "Anna Berg", "administrator": true, "shell": "/bin/zsh"}}
// (each member optional; no "shell": the account has no UserShell). Its failures read as the
// Mac's tools would report them: "sysadminctl" creates accounts,
// "dseditgroup" takes them out of the administrators' group.
class SimAccountAdmin final : public AccountAdmin {
public:
    enum class Storage { memory, file };
    explicit SimAccountAdmin(Storage storage = Storage::memory);

    struct Account {
        std::string fullName;
        bool administrator = false;
    };
    // One account created, as the account tool would have received it.
    struct Creation {
        std::string name;
        std::string fullName;
        std::string password;
        bool administrator = false;
    };
    enum class Operation { create, demote };

    std::expected<void, std::string> create(const NewAccount& account) override;
    std::expected<void, std::string> demote(const std::string& name) override;
    bool exists(const std::string& name) override;
    std::optional<std::vector<std::string>> admins() override;
    DirectoryToolRun directoryTool(const std::vector<std::string>& arguments) override;

    static constexpr const char* kFacility = "accounts";

    void addAccount(const std::string& name, const std::string& fullName, bool administrator);
    static constexpr const char* kCreateTool = "sysadminctl";
    static constexpr const char* kDemoteTool = "dseditgroup";

    // The next call of `operation` fails as its tool would and changes
    // nothing.
    void failNext(Operation operation, AccountToolFailure failure);
    // The administrators' group cannot be read.
    void setAdminGroupUnreadable(bool unreadable);
    // Created accounts come out with the opposite administrator flag (a
    // misbehaving tool), or a demoted one stays an administrator.
    void setMisbehaving(bool misbehaving);

    std::map<std::string, Account> accounts() const;
    std::vector<Creation> creations() const;
    std::vector<std::string> demotions() const;

private:
    std::optional<std::string> takeFailure(Operation operation);
    // The file store: its accounts (shell none: no UserShell), and writing them back.
    struct StoredAccount {
        std::string fullName;
        bool administrator = false;
        std::optional<std::string> shell;
    };
    std::map<std::string, StoredAccount> loadStore() const;
    std::expected<void, std::string> saveStore(const std::map<std::string, StoredAccount>& store, const char* tool) const;

    const Storage storage_;

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::vector<Creation> creations_;
    std::vector<std::string> demotions_;
    std::map<Operation, AccountToolFailure> failures_;
    bool adminGroupUnreadable_ = false;
    bool misbehaving_ = false;
};

}  // namespace mirelane
