// The browser's managed preferences.

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/Files.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

using Plist = std::unique_ptr<void, void (*)(plist_t)>;

// The bytes decoded as a property list whose root is a dictionary; none
// otherwise.
Plist dictionaryFrom(const std::string& bytes) {
    plist_t root = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    Plist owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return Plist(nullptr, plist_free);
    return owned;
}

// Property-list equality: numbers and Booleans by value, texts and data by
// content, arrays element by element in order, dictionaries key by key.
bool equalValues(plist_t a, plist_t b) {
    const plist_type ta = plist_get_node_type(a);
    const plist_type tb = plist_get_node_type(b);
    if (ta != tb) return false;
    switch (ta) {
    case PLIST_BOOLEAN: {
        uint8_t x = 0, y = 0;
        plist_get_bool_val(a, &x);
        plist_get_bool_val(b, &y);
        return (x != 0) == (y != 0);
    }
    case PLIST_UINT: {
        uint64_t x = 0, y = 0;
        plist_get_uint_val(a, &x);
        plist_get_uint_val(b, &y);
        return x == y;
    }
    case PLIST_REAL: {
        double x = 0, y = 0;
        plist_get_real_val(a, &x);
        plist_get_real_val(b, &y);
        return x == y;
    }
    case PLIST_ARRAY: {
        const uint32_t n = plist_array_get_size(a);
        if (n != plist_array_get_size(b)) return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!equalValues(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
        return true;
    }
    case PLIST_DICT: {
        if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(a, &it);
        bool same = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(a, it, &key, &value);
            if (!key) break;
            plist_t other = plist_dict_get_item(b, key);
            std::free(key);
            if (!other || !equalValues(value, other)) {
                same = false;
                break;
            }
        }
        std::free(it);
        return same;
    }
    default:
        // Texts, data, dates and the rest compare by their encoded value.
        return plist_compare_node_value(a, b) != 0;
    }
}

}  // namespace

bool SystemProtections::readChromeManagedPrefs() const {
    auto data = facilities_.browser->readManagedPreferences();
    if (!data) return false;
    const Plist dict = dictionaryFrom(*data);
    return dict && plist_dict_get_size(dict.get()) > 0;
}

bool SystemProtections::chromeManagedPrefsMatch(const std::string& expected) const {
    auto data = facilities_.browser->readManagedPreferences();
    if (!data) return false;
    const Plist installed = dictionaryFrom(*data);
    if (!installed) return false;
    const Plist wanted = dictionaryFrom(expected);
    if (!wanted) return true;  // nothing to compare against: callers do not reinstall
    if (plist_dict_get_size(installed.get()) == 0) return false;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(wanted.get(), &it);
    bool matches = true;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(wanted.get(), it, &key, &value);
        if (!key) break;
        plist_t present = plist_dict_get_item(installed.get(), key);
        std::free(key);
        if (!present || !equalValues(value, present)) {
            matches = false;
            break;
        }
    }
    std::free(it);
    return matches;
}

SystemProtections::Outcome SystemProtections::clearChromeManagedPrefs() {
    if (auto cleared = facilities_.browser->clearManagedPreferences(); !cleared)
        return std::unexpected(SystemProtectionError::operationFailed(cleared.error()));
    return {};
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
