// The game-site domains that a gaming window frees: the built-in list united
// with the server's gaming blocklist, cached by the file's modification time.

#include <sys/stat.h>

#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

std::optional<Date> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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
        // The shared index holds the list's valid host names, read in one
        // pass; the file is never parsed whole here.
        const auto lists = serverBlocklists();
        const auto found = lists->lists.find("gaming");
        using Kind = BlocklistFiles::ReadFailure::Kind;
        if (found == lists->lists.end()) {
            problem = "gamingDomainSet: failed to read/parse " + path.string() + ": not a regular file" + fallback;
        } else if (const auto& failure = found->second->problem; failure && failure->kind == Kind::unreadable) {
            problem = "gamingDomainSet: failed to read/parse " + path.string() + ": " + failure->description + fallback;
        } else if (failure && failure->kind == Kind::syntax) {
            problem = "gamingDomainSet: failed to read/parse " + path.string() +
                      ": The data couldn't be read because it isn't in the correct format." + fallback;
        } else if (failure) {
            problem = "gamingDomainSet: " + path.string() + " has no domains array" + fallback;
        } else {
            const ServerBlocklists::Names& names = found->second->names;
            for (std::size_t i = 0; i < names.size(); ++i) result.emplace(names.at(i));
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
