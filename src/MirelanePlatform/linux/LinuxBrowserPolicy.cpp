#include "MirelanePlatform/linux/LinuxBrowserPolicy.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

using nlohmann::json;
using Plist = std::unique_ptr<void, void (*)(plist_t)>;

// A policy file is small; anything larger is not ours.
constexpr std::uint64_t kMaxPolicyBytes = 1u << 20;
// Nesting deeper than this is not a policy.
constexpr int kMaxDepth = 32;

std::expected<json, std::string> toJSON(plist_t node, int depth) {
    if (depth > kMaxDepth) return std::unexpected(std::string("the policy is nested too deeply"));
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return json(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return json(v);
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return json(v);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        json out = s ? std::string(s) : std::string();
        std::free(s);
        return out;
    }
    case PLIST_ARRAY: {
        json out = json::array();
        for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
            auto item = toJSON(plist_array_get_item(node, i), depth + 1);
            if (!item) return item;
            out.push_back(std::move(*item));
        }
        return out;
    }
    case PLIST_DICT: {
        json out = json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::expected<json, std::string> failed;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            auto item = toJSON(value, depth + 1);
            if (item) out[key] = std::move(*item);
            std::free(key);
            if (!item) {
                failed = item;
                break;
            }
        }
        std::free(it);
        if (!failed) return failed;
        return out;
    }
    default:
        return std::unexpected(std::string("the policy holds a value JSON cannot carry"));
    }
}

std::expected<plist_t, std::string> toPlist(const json& value, int depth) {
    if (depth > kMaxDepth) return std::unexpected(std::string("the policy file is nested too deeply"));
    switch (value.type()) {
    case json::value_t::boolean:
        return plist_new_bool(value.get<bool>() ? 1 : 0);
    case json::value_t::number_unsigned:
        return plist_new_uint(value.get<std::uint64_t>());
    case json::value_t::number_integer:
        // Negative numbers: no policy of ours has one, and a property-list
        // integer of this library is unsigned; keep the value as a real.
        return plist_new_real(static_cast<double>(value.get<std::int64_t>()));
    case json::value_t::number_float:
        return plist_new_real(value.get<double>());
    case json::value_t::string:
        return plist_new_string(value.get<std::string>().c_str());
    case json::value_t::array: {
        plist_t array = plist_new_array();
        for (const auto& item : value) {
            auto node = toPlist(item, depth + 1);
            if (!node) {
                plist_free(array);
                return node;
            }
            plist_array_append_item(array, *node);
        }
        return array;
    }
    case json::value_t::object: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.items()) {
            auto node = toPlist(item, depth + 1);
            if (!node) {
                plist_free(dict);
                return node;
            }
            plist_dict_set_item(dict, key.c_str(), *node);
        }
        return dict;
    }
    default:
        return std::unexpected(std::string("the policy file holds a null or binary value"));
    }
}

std::expected<json, std::string> readPolicy(const std::filesystem::path& path) {
    auto text = files::readFile(path, kMaxPolicyBytes);
    if (!text) return std::unexpected(path.string() + ": " + text.error().message());
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(path.string() + ": not JSON");
    return parsed;
}

}  // namespace

std::vector<std::filesystem::path> LinuxBrowserPolicy::policyPaths() {
    return {Paths::under("/etc/opt/chrome/policies/managed/mirelane.json"),
            Paths::under("/etc/chromium/policies/managed/mirelane.json")};
}

std::expected<void, std::string> LinuxBrowserPolicy::writeJSON(const std::string& text) {
    for (const auto& path : policyPaths()) {
        if (auto made = files::makeDirectories(path.parent_path(), 0755); !made)
            return std::unexpected(path.parent_path().string() + ": " + made.error().message());
        if (auto written = files::writeFileAtomically(path, text, 0644); !written)
            return std::unexpected(path.string() + ": " + written.error().message());
    }
    return {};
}

std::expected<void, std::string> LinuxBrowserPolicy::writeManagedPreferences(std::string_view bytes) {
    plist_t root = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const Plist owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::unexpected(std::string("the browser policy is not a property-list dictionary"));
    auto object = toJSON(root, 0);
    if (!object) return std::unexpected(object.error());
    return writeJSON(object->dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

std::expected<void, std::string> LinuxBrowserPolicy::clearManagedPreferences() { return writeJSON("{}\n"); }

std::expected<std::string, std::string> LinuxBrowserPolicy::readManagedPreferences() {
    const auto paths = policyPaths();
    auto chrome = readPolicy(paths[0]);
    if (!chrome) return std::unexpected(chrome.error());
    for (std::size_t i = 1; i < paths.size(); ++i) {
        auto other = readPolicy(paths[i]);
        if (!other) return std::unexpected(other.error());
        if (*other != *chrome) return std::unexpected(paths[i].string() + " differs from " + paths[0].string());
    }
    auto node = toPlist(*chrome, 0);
    if (!node) return std::unexpected(node.error());
    const Plist owned(*node, plist_free);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(*node, &bin, &length);
    if (!bin) return std::unexpected(std::string("the browser policy could not be encoded"));
    std::string out(bin, length);
    std::free(bin);
    return out;
}

}  // namespace mirelane
