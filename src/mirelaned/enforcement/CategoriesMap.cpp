#include "mirelaned/enforcement/CategoriesMap.h"

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/enforcement/BlocklistRecords.h"

namespace mirelane {

namespace {

// The served map is large but bounded; a larger file is not read.
constexpr std::uint64_t kMaxMapBytes = 64ull << 20;

}  // namespace

CategoriesMap& CategoriesMap::shared() {
    static CategoriesMap instance;
    return instance;
}

CategoriesMap::CategoriesMap(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

std::filesystem::path CategoriesMap::defaultPath() { return Paths::appSupport() / "categories.json"; }

std::filesystem::path CategoriesMap::path() const { return file_ ? *file_ : defaultPath(); }

void CategoriesMap::reloadIfNeeded() {
    const auto file = path();
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(file, ec);
    if (ec) return;
    {
        std::lock_guard lock(lock_);
        if (loadedMtime_ && *loadedMtime_ == mtime) return;
    }
    // Read and decoded without the lock: a large file never holds up lookups.
    auto content = files::readFile(file, kMaxMapBytes);
    if (!content) return;
    auto payload = plainJSONDecoder().decode<CategoriesMapPayload>(*content);
    if (!payload) return;  // the loaded time stays, so the next lookup tries again

    std::map<std::string, HostCategory, std::less<>> hosts;
    for (auto& [host, entry] : payload->categories) {
        hosts.insert_or_assign(PolicyText::lowercased(host), HostCategory{std::move(entry.c), entry.r});
    }
    std::map<std::string, std::vector<DualUseRule>, std::less<>> dualUse;
    if (payload->dualUse) {
        for (auto& [host, entry] : *payload->dualUse) {
            std::vector<DualUseRule> rules;
            rules.reserve(entry.rules.size());
            for (auto& rule : entry.rules) {
                rules.push_back(DualUseRule{std::move(rule.pathPrefix), std::move(rule.pathContains),
                                            std::move(rule.c), rule.r});
            }
            dualUse.insert_or_assign(PolicyText::lowercased(host), std::move(rules));
        }
    }
    std::lock_guard lock(lock_);
    map_.swap(hosts);
    dualUse_.swap(dualUse);
    loadedMtime_ = mtime;
    // The old tables go when `hosts` and `dualUse` leave scope, after the
    // lock: their destruction is not done under it.
}

std::optional<CategoriesMap::HostCategory> CategoriesMap::hostCategory(std::string_view host) {
    reloadIfNeeded();
    const std::string key = PolicyText::lowercased(host);
    std::lock_guard lock(lock_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool CategoriesMap::isDualUse(std::string_view host) {
    reloadIfNeeded();
    const std::string key = PolicyText::lowercased(host);
    std::lock_guard lock(lock_);
    return dualUse_.contains(key);
}

std::optional<CategoriesMap::HostCategory> CategoriesMap::dualUseCategory(std::string_view host,
                                                                         std::string_view path) {
    reloadIfNeeded();
    const std::string key = PolicyText::lowercased(host);
    const std::string tested = path.empty() ? std::string("/") : PolicyText::lowercased(path);
    std::lock_guard lock(lock_);
    const auto it = dualUse_.find(key);
    if (it == dualUse_.end()) return std::nullopt;
    for (const DualUseRule& rule : it->second) {
        if (rule.pathPrefix && !tested.starts_with(*rule.pathPrefix)) continue;
        if (rule.pathContains && tested.find(*rule.pathContains) == std::string::npos) continue;
        return HostCategory{rule.category, rule.recreational};
    }
    return std::nullopt;
}

}  // namespace mirelane
