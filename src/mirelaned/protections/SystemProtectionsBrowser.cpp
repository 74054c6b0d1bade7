// The browser's managed preferences.

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/Files.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {
// A managed-preferences file is small; anything larger is not ours.
constexpr std::uint64_t kMaxPrefsBytes = 4u << 20;
}  // namespace

bool SystemProtections::readChromeManagedPrefs() const {
    auto data = files::readFile(chromeManagedPrefsPath(), kMaxPrefsBytes);
    if (!data || data->empty()) return false;
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (root == nullptr) return false;
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    return plist_get_node_type(root) == PLIST_DICT && plist_dict_get_size(root) > 0;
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
    if (auto written = facilities_.browser->writeManagedPreferences(payload); !written)
        return std::unexpected(SystemProtectionError::operationFailed(written.error()));
    return {};
}

}  // namespace mirelane
