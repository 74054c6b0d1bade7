#include "mirelaned/core/services/SystemProtections.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <memory>

#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {
// A managed-preferences file is small; anything larger is not ours.
constexpr std::uint64_t kMaxPrefsBytes = 4u << 20;
}  // namespace

SystemProtections::SystemProtections(const Clock& clock) : clock_(clock) {}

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
