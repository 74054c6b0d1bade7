// The game-site domains that a gaming window frees: the built-in list united
// with the server's gaming blocklist, cached by the file's modification time.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

// A server blocklist runs to a few hundred thousand domains; anything much
// larger is not one.
constexpr std::uint64_t kMaxBlocklistBytes = 64ull << 20;

std::optional<Date> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The domains of the file's two accepted forms: {"domains": [...]} or a
// plain array, every element a string.
const nlohmann::json* domainsArray(const nlohmann::json& value) {
    const auto allStrings = [](const nlohmann::json& a) {
        return a.is_array() && std::ranges::all_of(a, [](const nlohmann::json& e) { return e.is_string(); });
    };
    if (value.is_object()) {
        auto member = value.find("domains");
        if (member != value.end() && allStrings(*member)) return &*member;
        return nullptr;
    }
    return allStrings(value) ? &value : nullptr;
}

}  // namespace

std::filesystem::path DaemonState::gamingBlocklistPath() { return Paths::appSupport() / "blocklists" / "gaming.json"; }

std::set<std::string> DaemonState::gamingDomainSet() {
    const std::filesystem::path path = gamingBlocklistPath();
    const std::optional<Date> mtime = modificationTime(path);
    auto cached = read([&](const Fields& f) -> std::optional<std::set<std::string>> {
        if (!f.gamingDomainCache.empty() && f.gamingDomainCacheMtime == mtime) return f.gamingDomainCache;
        return std::nullopt;
    });
    if (cached) return std::move(*cached);

    std::set<std::string> result;
    for (std::string_view domain : defaultGamingSiteDomains) result.insert(PolicyText::lowercased(domain));
    const std::string fallback = " — gaming-window freeing falls back to built-in only";
    std::optional<std::string> problem;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        auto data = files::readFile(path, kMaxBlocklistBytes);
        nlohmann::json value;
        if (data) {
            auto parsed = parseJSON(*data);
            value = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
        }
        if (!data) {
            problem = "gamingDomainSet: failed to read/parse " + path.string() + ": " + data.error().message() + fallback;
        } else if (value.is_discarded() || !(value.is_object() || value.is_array())) {
            problem = "gamingDomainSet: failed to read/parse " + path.string() +
                      ": The data couldn't be read because it isn't in the correct format." + fallback;
        } else if (const nlohmann::json* domains = domainsArray(value)) {
            for (const auto& domain : *domains) result.insert(PolicyText::lowercased(domain.get_ref<const std::string&>()));
        } else {
            problem = "gamingDomainSet: " + path.string() + " has no domains array" + fallback;
        }
    }

    // A broken file is cached under its time as well, so it is read and
    // logged again only once rewritten. A call that raced this one and
    // already stored the same file's result has logged it.
    const bool alreadyStored = update([&](Fields& f) {
        const bool same = !f.gamingDomainCache.empty() && f.gamingDomainCacheMtime == mtime;
        f.gamingDomainCache = result;
        f.gamingDomainCacheMtime = mtime;
        return same;
    });
    if (problem && !alreadyStored) diagLog(*opLog_, *problem);
    return result;
}

}  // namespace mirelane
