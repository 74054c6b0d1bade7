#include "Execwarden/ExecwardenPaths.h"

#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane::execwarden {

std::string ExecwardenPaths::systemPath(std::string_view absolute) {
    if (!absolute.starts_with('/')) return std::string(absolute);
    std::string mapped = Paths::under(absolute).string();
    if (absolute.ends_with('/') && !mapped.ends_with('/')) mapped.push_back('/');
    return mapped;
}

ExecwardenPaths ExecwardenPaths::current(const AppGroup& appGroup) {
    const auto container = appGroup.containerPath(AppGroup::kMirelaneGroup);
    ExecwardenPaths p;
    p.appRoots = {systemPath("/Applications/"), systemPath("/System/Applications/")};
    p.coreServices = systemPath("/System/Library/CoreServices/");
    p.baseProtectedPaths = {
        systemPath("/Applications/Mirelane.app"),
        Paths::appSupport().string(),
        Paths::daemonJob().string(),
        container ? container->string()
                  : (Paths::under("/Library/Group Containers") / std::string(AppGroup::kMirelaneGroup)).string(),
        Paths::codeSignerTable().parent_path().string(),
    };
    if (Paths::usesDebianFolders()) {
        // The record of the kernel settings the guard holds (the machine's,
        // kept on the machine's /run), /usr/lib/mirelane: the bundle and
        // merge-signers, browser-signers, siftwall-clear-rules beside it.
        p.baseProtectedPaths.push_back((Paths::machineRunDir() / "mirelane" / "execwarden-settings").string());
        p.baseProtectedPaths.push_back(Paths::appBundle().parent_path().string());
        for (const char* unit : {"siftwall.service", "execwarden.service"})
            p.baseProtectedPaths.push_back((Paths::daemonJob().parent_path() / unit).string());
    }
    p.defaultExtraPaths = {
        systemPath("/Library/Managed Preferences/com.google.Chrome.plist"),
        systemPath("/Library/Preferences/com.apple.networkextension.plist"),
    };
    p.ownProcessPrefixes = {
        systemPath("/Applications/Mirelane.app/Contents/MacOS/Mirelane"),
        systemPath("/Applications/Mirelane.app/Contents/MacOS/mirelaned"),
        systemPath("/Applications/Mirelane.app/Contents/Library/SystemExtensions/"),
        systemPath("/Applications/Mirelane.app/Contents/PlugIns/Siftwall.appex"),
    };
    p.policyCandidates = {Paths::appSupport() / "es_policy.json"};
    if (container) p.policyCandidates.push_back(*container / "es_policy.json");
    p.heartbeatFile = Paths::appSupport() / "es_heartbeat.txt";
    p.stateFile = Paths::appSupport() / "es-state.json";
    p.packageWindow = Paths::runDir() / "package-window";
    return p;
}

}  // namespace mirelane::execwarden
