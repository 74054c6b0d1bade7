#include "mirelaned/core/services/SystemProtections.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {
// A managed-preferences file is small; anything larger is not ours.
constexpr std::uint64_t kMaxPrefsBytes = 4u << 20;
}  // namespace


SystemProtections& SystemProtections::shared() {
    static SystemProtections* instance = new SystemProtections();  // never destroyed
    return *instance;
}

std::filesystem::path SystemProtections::eventsPath() const { return Paths::eventsFile(); }

std::filesystem::path SystemProtections::chromeManagedPrefsPath() { return BrowserPolicy::managedPreferencesPath(); }

std::filesystem::path SystemProtections::esHeartbeatPath() { return Paths::appSupport() / "es_heartbeat.txt"; }

bool SystemProtections::isESHeartbeatFresh() const {
    struct stat st {};
    if (::stat(esHeartbeatPath().c_str(), &st) != 0) return false;
    const Date modified = Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return clock_.now() - modified < kHeartbeatFreshness;
}

SystemProtections::Outcome SystemProtections::writeSharedFile(std::string_view data, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected("writeSharedFile: not a file name: " + std::string(name));
    const std::filesystem::path folder = Paths::appSupport();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        if (auto made = files::makeDirectories(folder, 0755); !made) return std::unexpected(made.error().message());
    const std::filesystem::path file = folder / std::string(name);
    if (auto written = files::writeFileAtomically(file, data, 0644); !written)
        return std::unexpected(written.error().message());
    if (::chmod(file.c_str(), 0644) != 0) return std::unexpected(SysError::fromErrno("chmod " + file.string()).message());
    return {};
}

namespace {
std::optional<Date> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}
}  // namespace

bool SystemProtections::isFilterActive() const {
    const auto statePath = Paths::appSupport() / "filter-state.json";
    const auto modified = modificationTime(statePath);
    if (!modified || clock_.now() - *modified >= kHeartbeatFreshness) return false;
    auto state = files::readFile(statePath, 1u << 20);
    auto epoch = files::readFile(Paths::appSupport() / "filter-bind-epoch", 4096);
    if (!state) return false;
    const auto j = nlohmann::json::parse(*state, nullptr, false);
    if (!j.is_object()) return false;
    const auto reported = j.find("bindEpoch");
    const std::string reportedEpoch = reported != j.end() && reported->is_string() ? reported->get<std::string>() : "";
    return reportedEpoch == trimmed(epoch ? *epoch : std::string());
}

SystemProtections::Readiness SystemProtections::readiness() const {
    bool refreshed = false;
    bool esGranted = false;
    {
        std::lock_guard lock(cacheLock);
        refreshed = hasRefreshed;
        esGranted = cachedESPermissionGranted;
    }
    if (!refreshed) return {false, "initializing"};
    if (!isFilterActive()) return {false, "filter_not_active"};
    if (!esGranted) return {false, "es_not_approved"};
    if (!isESHeartbeatFresh()) return {false, "es_not_running"};
    return {true, "ready"};
}

SystemProtections::Inactivity SystemProtections::protectionInactiveState() {
    const auto r = readiness();
    const Date now = clock_.now();
    std::lock_guard lock(cacheLock);
    if (r.ready || r.reason == "initializing") {
        inactiveSince_.reset();
        return {false, r.reason};
    }
    if (!inactiveSince_) inactiveSince_ = now;
    if (now - *inactiveSince_ >= kInactiveGrace) return {true, r.reason};
    return {false, r.reason};
}

bool SystemProtections::readChromeManagedPrefs() const {
    auto data = files::readFile(chromeManagedPrefsPath(), kMaxPrefsBytes);
    if (!data || data->empty()) return false;
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (root == nullptr) return false;
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    return plist_get_node_type(root) == PLIST_DICT && plist_dict_get_size(root) > 0;
}

}  // namespace mirelane

// ---- The setup operations.

#include <regex>

#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/DiskEncryption.h"
#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"

namespace mirelane {

namespace {
template <class T>
T* processWide() {
    static T* instance = new T();  // never destroyed
    return instance;
}

std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}
}  // namespace

SystemProtections::SystemProtections(const Clock& clock) : SystemProtections(clock, Facilities{}) {}

SystemProtections::SystemProtections(const Clock& clock, Facilities facilities)
    : clock_(clock), facilities_(facilities) {
    if (!facilities_.accounts) facilities_.accounts = processWide<SimAccountAdmin>();
    if (!facilities_.dns) facilities_.dns = processWide<SimDnsSettings>();
    if (!facilities_.browser) facilities_.browser = processWide<SimBrowserPolicy>();
    if (!facilities_.disk) facilities_.disk = processWide<SimDiskEncryption>();
}

std::string SystemProtections::chromeManagedPrefsPayload(const std::vector<std::string>& extensionBlocklist) {
    plist_t dict = plist_new_dict();
    std::unique_ptr<void, void (*)(plist_t)> guard(dict, plist_free);
    plist_dict_set_item(dict, "ForceGoogleSafeSearch", plist_new_bool(1));
    plist_dict_set_item(dict, "ForceYouTubeRestrict", plist_new_uint(2));
    plist_dict_set_item(dict, "IncognitoModeAvailability", plist_new_uint(1));
    plist_dict_set_item(dict, "BrowserGuestModeEnabled", plist_new_bool(0));
    plist_dict_set_item(dict, "BrowserGuestModeEnforced", plist_new_bool(0));
    plist_dict_set_item(dict, "DeveloperToolsAvailability", plist_new_uint(1));
    plist_dict_set_item(dict, "AllowDeletingBrowserHistory", plist_new_bool(0));
    plist_dict_set_item(dict, "DnsOverHttpsMode", plist_new_string("off"));
    plist_dict_set_item(dict, "ProxyMode", plist_new_string("direct"));
    plist_dict_set_item(dict, "QuicAllowed", plist_new_bool(0));
    plist_t blocklist = plist_new_array();
    for (const auto& entry : extensionBlocklist) plist_array_append_item(blocklist, plist_new_string(entry.c_str()));
    plist_dict_set_item(dict, "ExtensionInstallBlocklist", blocklist);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    if (!bin) return {};
    std::string out(bin, length);
    free(bin);
    return out;
}

SystemProtections::Outcome SystemProtections::writeChromeManagedPrefs(std::string_view payload) {
    return facilities_.browser->writeManagedPreferences(payload);
}

SystemProtections::Outcome SystemProtections::setDNSServers(const std::string& primary, const std::string& secondary) {
    auto services = facilities_.dns->services();
    if (!services) return std::unexpected("DNS set failed: " + services.error());
    std::string errors;
    for (const auto& service : *services) {
        auto set = facilities_.dns->setServers(service, {primary, secondary});
        if (set) continue;
        if (!errors.empty()) errors += "; ";
        errors += "DNS set failed: " + service + ": " + set.error();
    }
    if (!errors.empty()) return std::unexpected(errors);
    return {};
}

bool SystemProtections::isValidAccountName(std::string_view name) {
    static const std::regex pattern("^[a-z_][a-z0-9_.-]{0,31}$");
    return std::regex_match(name.begin(), name.end(), pattern);
}

std::expected<bool, std::string> SystemProtections::isAdministrator(const std::string& name) {
    auto admins = facilities_.accounts->admins();
    // Unknown is never taken for "standard": the checks that ask fail closed.
    if (!admins) return std::unexpected("Could not read the administrators group.");
    return std::find(admins->begin(), admins->end(), name) != admins->end();
}

SystemProtections::Outcome SystemProtections::useExistingKidAccount(const std::string& name) {
    if (!isValidAccountName(name)) return std::unexpected("Invalid macOS account name.");
    if (!facilities_.accounts->exists(name)) return std::unexpected("Account " + name + " does not exist.");
    auto admin = isAdministrator(name);
    if (!admin) return std::unexpected(admin.error());
    if (*admin) {
        return std::unexpected("Account " + name +
                               " is an administrator. Change it to a standard account before continuing Mirelane setup.");
    }
    return {};
}

SystemProtections::Outcome SystemProtections::createAccount(const std::string& fullName, const std::string& name,
                                                            const std::string& password, bool administrator) {
    if (!isValidAccountName(name)) return std::unexpected("Invalid macOS account name.");
    if (facilities_.accounts->exists(name)) return std::unexpected("An account named " + name + " already exists on this Mac.");
    if (fullName.empty()) return std::unexpected("Full name is required.");
    if (characterCount(password) < 4) return std::unexpected("Password must be at least 4 characters.");
    if (auto created = facilities_.accounts->create({name, fullName, password, administrator}); !created) {
        return std::unexpected(created.error());
    }
    auto admin = isAdministrator(name);
    if (!admin) return std::unexpected(admin.error());
    if (administrator && !*admin) {
        return std::unexpected("Created account " + name +
                               " but it is not in the admin group. Refusing to continue (would leave no admin).");
    }
    if (!administrator && *admin) {
        return std::unexpected("Created account " + name +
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
    if (!isValidAccountName(name)) return std::unexpected("Invalid macOS account name.");
    if (!facilities_.accounts->exists(name)) return std::unexpected("Account " + name + " does not exist.");
    auto admins = facilities_.accounts->admins();
    if (!admins) return std::unexpected("Could not read the administrators group.");
    if (std::find(admins->begin(), admins->end(), name) == admins->end()) return {};
    if (admins->size() < 2) {
        return std::unexpected("Refusing to demote " + name +
                               ": it is the only administrator. Create another admin account first.");
    }
    if (auto demoted = facilities_.accounts->demote(name); !demoted) return std::unexpected(demoted.error());
    auto still = isAdministrator(name);
    if (!still) return std::unexpected(still.error());
    if (*still) return std::unexpected("Removed " + name + " from admin but it still reports as an administrator.");
    return {};
}

bool SystemProtections::homeDirectory(const std::string& name) {
    return isValidAccountName(name) && facilities_.accounts->exists(name);
}

bool SystemProtections::fileVaultStatus() { return facilities_.disk->fileVaultEnabled(); }

bool SystemProtections::isBootstrapTokenEscrowed() { return facilities_.disk->bootstrapTokenEscrowed(); }

}  // namespace mirelane
