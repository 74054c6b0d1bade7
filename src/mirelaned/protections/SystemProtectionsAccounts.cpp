// Local accounts and the disk-encryption questions of setup.

#include <algorithm>
#include <regex>

#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/DiskEncryption.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

std::unexpected<SystemProtectionError> failed(std::string text) {
    return std::unexpected(SystemProtectionError::operationFailed(std::move(text)));
}

}  // namespace

bool SystemProtections::isValidAccountName(std::string_view name) {
    // A letter or digit, then up to 62 letters, digits, ".", "_" or "-": never
    // an option ("-rf"), a path ("../x"), a blank or a colon. Names the
    // Linux account tools refuse on their own (upper case, say) fail there
    // with the tool's own error.
    static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$");
    return std::regex_match(name.begin(), name.end(), pattern);
}

SystemProtections::Outcome SystemProtections::validateAccountName(std::string_view name) {
    if (!isValidAccountName(name)) return failed("Invalid macOS account name.");
    return {};
}

bool SystemProtections::accountExists(const std::string& name) {
    return isValidAccountName(name) && facilities_.accounts->exists(name);
}

bool SystemProtections::isAdmin(const std::string& name) {
    if (!isValidAccountName(name)) return false;
    auto admin = isAdministrator(name);
    return admin && *admin;
}

std::vector<std::string> SystemProtections::adminUsers() {
    auto admins = facilities_.accounts->admins();
    if (!admins) return {};
    // root administers every computer and can never log in to undo a mistake
    // of setup: it never counts as the administrator that is kept.
    std::erase(*admins, std::string("root"));
    return std::move(*admins);
}

std::expected<bool, std::string> SystemProtections::isAdministrator(const std::string& name) {
    auto admins = facilities_.accounts->admins();
    // Unknown is never taken for "standard": the checks that ask fail closed.
    if (!admins) return std::unexpected("Could not read the administrators group.");
    return std::find(admins->begin(), admins->end(), name) != admins->end();
}

SystemProtections::Outcome SystemProtections::useExistingKidAccount(const std::string& name) {
    if (auto valid = validateAccountName(name); !valid) return valid;
    if (!facilities_.accounts->exists(name)) return failed("Account " + name + " does not exist.");
    auto admin = isAdministrator(name);
    if (!admin) return failed(admin.error());
    if (*admin) {
        return failed("Account " + name +
                      " is an administrator. Change it to a standard account before continuing Mirelane setup.");
    }
    return {};
}

SystemProtections::Outcome SystemProtections::createAccount(const std::string& fullName, const std::string& name,
                                                            const std::string& password, bool administrator) {
    if (auto valid = validateAccountName(name); !valid) return valid;
    if (facilities_.accounts->exists(name)) return failed("An account named " + name + " already exists on this Mac.");
    if (fullName.empty()) return failed("Full name is required.");
    if (characterCount(password) < 4) return failed("Password must be at least 4 characters.");
    if (auto created = facilities_.accounts->create({name, fullName, password, administrator}); !created) {
        return failed(created.error());
    }
    auto admin = isAdministrator(name);
    if (!admin) return failed(admin.error());
    if (administrator && !*admin) {
        return failed("Created account " + name +
                      " but it is not in the admin group. Refusing to continue (would leave no admin).");
    }
    if (!administrator && *admin) {
        return failed("Created account " + name +
                      " but it ended up in the admin group. Refusing to use it as the kid account.");
    }
    return {};
}

SystemProtections::Outcome SystemProtections::createKidAccount(const std::string& fullName, const std::string& name,
                                                               const std::string& password) {
    return createAccount(fullName, name, password, false);
}

SystemProtections::Outcome SystemProtections::createAdminAccount(const std::string& fullName, const std::string& name,
                                                                 const std::string& password) {
    return createAccount(fullName, name, password, true);
}

SystemProtections::Outcome SystemProtections::demoteToStandardAccount(const std::string& name) {
    if (auto valid = validateAccountName(name); !valid) return valid;
    if (!facilities_.accounts->exists(name)) return failed("Account " + name + " does not exist.");
    auto admins = facilities_.accounts->admins();
    if (!admins) return failed("Could not read the administrators group.");
    if (std::find(admins->begin(), admins->end(), name) == admins->end()) return {};
    // Whoever stays must be able to log in: root does not count.
    const auto others = std::count_if(admins->begin(), admins->end(),
                                      [&](const std::string& admin) { return admin != name && admin != "root"; });
    if (others == 0) {
        return failed("Refusing to demote " + name + ": it is the only administrator. Create another admin account first.");
    }
    if (auto demoted = facilities_.accounts->demote(name); !demoted) return failed(demoted.error());
    auto still = isAdministrator(name);
    if (!still) return failed(still.error());
    if (*still) return failed("Removed " + name + " from admin but it still reports as an administrator.");
    return {};
}

bool SystemProtections::fileVaultStatus() { return facilities_.disk->fileVaultEnabled(); }

bool SystemProtections::isBootstrapTokenEscrowed() { return facilities_.disk->bootstrapTokenEscrowed(); }

}  // namespace mirelane
