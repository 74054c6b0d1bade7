#include "mirelaned/screentime/AppFreezer.h"

#include <charconv>
#include <csignal>
#include <map>
#include <set>

#include "MirelanePlatform/base/Paths.h"

namespace mirelane::AppFreezer {

namespace {

bool contains(std::string_view path, std::string_view fragment) { return path.find(fragment) != std::string_view::npos; }

bool isWebContent(std::string_view path) { return contains(path, kWebKit) && contains(path, kXPCExecutable); }

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The folder prefix under the filesystem root, with its final "/".
std::string underRoot(std::string_view absolute) {
    std::string p = Paths::under(absolute).string();
    if (!p.ends_with('/')) p += '/';
    return p;
}

}  // namespace

bool isExempt(std::string_view path, const std::vector<std::string>& allowlist) {
    for (const auto& prefix : {underRoot("/System/Library/CoreServices/"), underRoot("/Applications/Mirelane.app/")})
        if (path.starts_with(prefix)) return true;
    for (const auto& entry : allowlist)
        if (!entry.empty() && contains(path, entry)) return true;
    return false;
}

std::optional<AppProcesses::ProcessInfo> parsePSLine(std::string_view line) {
    // Blanks, then three numbers separated by blanks, then the rest of the
    // line (blanks inside and at its end kept).
    auto skipBlanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    auto number = [&]() -> std::string_view {
        skipBlanks();
        std::size_t n = 0;
        while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
        const auto digits = line.substr(0, n);
        line.remove_prefix(n);
        return digits;
    };
    const auto pidText = number();
    const auto ppidText = number();
    const auto uidText = number();
    if (pidText.empty() || ppidText.empty() || uidText.empty()) return std::nullopt;
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return std::nullopt;
    skipBlanks();
    if (line.empty()) return std::nullopt;
    const auto pid = decimal<std::int32_t>(pidText);
    const auto ppid = decimal<std::int32_t>(ppidText);
    const auto uid = decimal<std::uint32_t>(uidText);
    if (!pid || !ppid || !uid) return std::nullopt;
    AppProcesses::ProcessInfo info;
    info.pid = *pid;
    info.ppid = *ppid;
    info.uid = *uid;
    info.path = std::string(line);
    return info;
}

std::vector<AppProcesses::ProcessInfo> parsePSOutput(std::string_view output) {
    std::vector<AppProcesses::ProcessInfo> out;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const auto line = output.substr(0, end);
        if (!line.empty())
            if (auto info = parsePSLine(line)) out.push_back(std::move(*info));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return out;
}

FreezeReport freezeUserProcesses(AppProcesses& processes, uid_t uid, const std::vector<std::string>& allowlist) {
    const auto listing = processes.list();
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, const AppProcesses::ProcessInfo*> byPid;
    for (const auto& p : listing) {
        children[p.ppid].push_back(p.pid);
        byPid.emplace(p.pid, &p);  // the first line wins
    }
    std::vector<pid_t> stack;
    for (const auto& p : listing)
        if (p.uid == uid && !isExempt(p.path, allowlist) && (contains(p.path, kAppExecutable) || isWebContent(p.path)))
            stack.push_back(p.pid);
    std::set<pid_t> candidates;
    while (!stack.empty()) {
        const pid_t pid = stack.back();
        stack.pop_back();
        if (!candidates.insert(pid).second) continue;
        if (const auto it = children.find(pid); it != children.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    // Never 0, 1 or this very process, whatever the listing says.
    std::erase_if(candidates, [](pid_t pid) { return !AppProcesses::isSignallable(pid); });

    FreezeReport report;
    report.candidateCount = static_cast<std::int64_t>(candidates.size());
    for (const pid_t pid : candidates) {
        const auto* info = byPid.at(pid);
        auto handle = info->startTime ? processes.openStartedAt(pid, *info->startTime) : processes.open(pid);
        if (!handle || !handle->signal(SIGSTOP)) continue;
        report.frozen.push_back(Frozen{pid, info->startTime});
        if (isWebContent(info->path))
            ++report.webkitRenderCount;
        else if (contains(info->path, kAppExecutable))
            ++report.guiAppCount;
    }
    return report;
}

}  // namespace mirelane::AppFreezer
