#include "mirelaned/enforcement/CategoriesMap.h"

#include <fstream>

#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

// The served map is large but bounded; a larger file is not read.
constexpr std::uint64_t kMaxMapBytes = 64ull << 20;

const SystemLogger& mapLog() {
    static const SystemLogger log("local.mirelane.daemon", "categories");
    return log;
}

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
        if (refusedMtime_ && *refusedMtime_ == mtime) return;
    }
    // A file refused for what it holds is not read again until it changes:
    // decoding a served map takes tens of milliseconds, far too long for
    // every lookup. The tables loaded before stay in force meanwhile.
    const auto refuse = [&](const std::string& why) {
        {
            std::lock_guard lock(lock_);
            if (refusedMtime_ && *refusedMtime_ == mtime) return;
            refusedMtime_ = mtime;
        }
        mapLog().error("categories map " + file.string() + " refused, the map loaded before stays: " + why);
    };
    // Read and decoded without the lock: a large file never holds up lookups.
    const auto size = files::fileSize(file);
    if (!size) return;
    if (*size > kMaxMapBytes) return refuse("larger than " + std::to_string(kMaxMapBytes) + " bytes");
    std::vector<char> buffer(1u << 16);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(file, std::ios::binary);
    if (!in) return;
    auto index = CategoriesIndex::read(in);
    if (!index) return refuse(index.error());

    std::lock_guard lock(lock_);
    std::swap(index_, *index);
    loadedMtime_ = mtime;
    // The old index goes when `index` leaves scope, after the lock: its
    // destruction is not done under it.
}

std::optional<CategoriesMap::HostCategory> CategoriesMap::hostCategory(std::string_view host) {
    reloadIfNeeded();
    const std::string key = PolicyText::lowercased(host);
    std::lock_guard lock(lock_);
    return index_.host(key);
}

bool CategoriesMap::isDualUse(std::string_view host) {
    reloadIfNeeded();
    const std::string key = PolicyText::lowercased(host);
    std::lock_guard lock(lock_);
    return index_.dualUse(key) != nullptr;
}

std::optional<CategoriesMap::HostCategory> CategoriesMap::dualUseCategory(std::string_view host,
                                                                         std::string_view path) {
    reloadIfNeeded();
    const std::string key = PolicyText::lowercased(host);
    const std::string tested = path.empty() ? std::string("/") : PolicyText::lowercased(path);
    std::lock_guard lock(lock_);
    const auto* rules = index_.dualUse(key);
    if (!rules) return std::nullopt;
    for (const DualUseRule& rule : *rules) {
        if (rule.pathPrefix && !tested.starts_with(*rule.pathPrefix)) continue;
        if (rule.pathContains && tested.find(*rule.pathContains) == std::string::npos) continue;
        return HostCategory{rule.category, rule.recreational};
    }
    return std::nullopt;
}

}  // namespace mirelane
