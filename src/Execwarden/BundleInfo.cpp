#include "Execwarden/BundleInfo.h"

#include <cstdlib>
#include <memory>
#include <plist/plist.h>

#include "MirelanePlatform/base/Files.h"

namespace mirelane::execwarden {

namespace {
// An Info.plist is small; anything larger is not read.
constexpr std::uint64_t kMaxInfoPlistBytes = 4ull << 20;
}  // namespace

std::optional<std::string> bundleInfoString(const std::filesystem::path& plist, std::string_view key) {
    auto data = files::readFile(plist, kMaxInfoPlistBytes);
    if (!data || data->empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (!root) return std::nullopt;
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const std::string k(key);
    plist_t node = plist_dict_get_item(root, k.c_str());
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::string();
    std::string out(value);
    std::free(value);
    return out;
}

}  // namespace mirelane::execwarden
