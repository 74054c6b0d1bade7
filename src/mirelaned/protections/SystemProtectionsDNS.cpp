// Family DNS: the family-filtering resolvers on every enabled network
// service, their removal, their repair and the check of which services have
// lost them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/base/Files.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::int64_t millisecondsSince(const Clock& clock, MonoTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
}

// The listed services less the disabled ones (a leading "*"), trimmed, in
// order.
std::vector<std::string> enabledServices(const std::vector<std::string>& listed) {
    std::vector<std::string> services;
    for (const auto& name : listed) {
        const std::string_view service = trimSpacesAndTabs(name);
        if (service.empty() || service.front() == '*') continue;
        services.emplace_back(service);
    }
    return services;
}

}  // namespace

std::string_view SystemProtections::managedResolverHeader() {
    static const std::string header = "# managed by mirelaned \u2014 do not edit";
    return header;
}

std::vector<std::string> SystemProtections::listNetworkServices() {
    auto listed = facilities_.dns->services();
    if (!listed) {
        diag("listNetworkServices: network services could not be listed: " + listed.error());
        return {};
    }
    return enabledServices(*listed);
}

SystemProtections::Outcome SystemProtections::applyToServices(const std::vector<std::string>& servers,
                                                              std::string_view failurePrefix) {
    // A listing that fails would otherwise read as "no services" and the
    // change as done: say so instead.
    auto listed = facilities_.dns->services();
    if (!listed)
        return std::unexpected(SystemProtectionError::operationFailed(
            std::string(failurePrefix) + "network services could not be listed: " + listed.error()));
    std::string failures;
    for (const auto& service : enabledServices(*listed)) {
        auto applied = facilities_.dns->setServers(service, servers);
        if (applied) continue;
        if (!failures.empty()) failures += "; ";
        failures += service + ": " + applied.error();
    }
    if (failures.empty()) return {};
    return std::unexpected(SystemProtectionError::operationFailed(std::string(failurePrefix) + failures));
}

SystemProtections::Outcome SystemProtections::setDNSServers(const std::string& primary, const std::string& secondary) {
    return applyToServices({primary, secondary}, "DNS set failed: ");
}

SystemProtections::Outcome SystemProtections::removeDNSServers() {
    Outcome removed = applyToServices({}, "DNS remove failed: ");
    // Cleaned whatever the services said, before any failure is reported.
    removeManagedResolverFiles();
    return removed;
}

void SystemProtections::removeManagedResolverFiles() {
    const auto dir = resolverDir();
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    const std::string_view header = managedResolverHeader();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        const auto path = dir / name;
        // Non-blocking and without following a link, so a FIFO or a link
        // planted in the folder can neither hang the daemon nor point it
        // elsewhere; only regular files are ours to judge.
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string head(header.size(), '\0');
        std::size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        fd.reset();
        if (got == header.size() && head == header) (void)::unlink(path.c_str());
    }
}

bool SystemProtections::repairDNS(const std::string& primary, const std::string& secondary) {
    if (auto set = setDNSServers(primary, secondary); !set) {
        logger_.error("repairDNS failed: " + set.error().text);
        return false;
    }
    return true;
}

std::expected<std::vector<std::string>, std::string> SystemProtections::computeDNSIntegrity() {
    const MonoTime start = clock_.monotonicNow();
    // A listing that fails is no listing of zero services: the check could
    // not look, and says so instead of finding nothing wrong.
    auto listed = facilities_.dns->services();
    if (!listed) return std::unexpected("network services could not be listed: " + listed.error());
    const std::vector<std::string> services = enabledServices(*listed);
    const std::int64_t listing = millisecondsSince(clock_, start);
    std::vector<std::string> tampered;
    std::int64_t slowest = 0;
    for (const auto& service : services) {
        const MonoTime asked = clock_.monotonicNow();
        const auto servers = facilities_.dns->currentServers(service);
        // A query that fails counts against the service. The primary must be
        // one of the addresses, not a part of one ("11.1.1.30").
        if (!servers || std::ranges::find(*servers, kFamilyDNSPrimary) == servers->end()) tampered.push_back(service);
        slowest = std::max(slowest, millisecondsSince(clock_, asked));
    }
    const std::int64_t total = millisecondsSince(clock_, start);
    if (total >= kSlowProbe.count())
        diag("computeDNSIntegrity: " + std::to_string(total) + "ms total (listallnetworkservices=" +
             std::to_string(listing) + "ms, " + std::to_string(services.size()) + " services, slowest=" +
             std::to_string(slowest) + "ms)");
    return tampered;
}

bool SystemProtections::isFamilyDNSHealthy() {
    std::lock_guard lock(cacheLock);
    return cachedDNSIntegrityError.empty() && cachedDNSIntegrityTampered.empty();
}

}  // namespace mirelane
