#include "MirelanePlatform/linux/LinuxAppProcesses.h"

#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

namespace {

std::optional<pid_t> pidNumber(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The executable's file name, without the mark the kernel adds once the file
// has been deleted or replaced (an app updated while running).
std::optional<std::string> executableName(const std::filesystem::path& proc, std::string_view pid) {
    const std::string link = (proc / std::string(pid) / "exe").string();
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string target(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Seconds after 1970 at which the machine booted ("btime" of /proc/stat).
std::optional<std::int64_t> bootTime(const std::filesystem::path& proc) {
    auto text = files::readFile(proc / "stat", 1 << 20);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    const auto at = rest.find("\nbtime ");
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at + 7);
    rest = rest.substr(0, rest.find('\n'));
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return value;
}

}  // namespace

LinuxAppProcesses::Table LinuxAppProcesses::Table::standard() {
    Table table;
    table.executables = {
        {"org.mozilla.firefox", {"firefox", "firefox-esr", "firefox-bin"}},
        {"com.brave.Browser", {"brave"}},
        {"com.operasoftware.Opera", {"opera"}},
        {"com.microsoft.edgemac", {"msedge"}},
        {"com.google.Chrome", {"chrome"}},
        {"com.valvesoftware.steam", {"steam"}},
        {"com.hnc.Discord", {"Discord", "discord"}},
        {"ru.keepcoder.Telegram", {"telegram-desktop", "Telegram"}},
        {"com.tinyspeck.slackmacgap", {"slack"}},
        {"org.whispersystems.signal-desktop", {"signal-desktop"}},
        {"com.mojang.minecraftlauncher", {"minecraft-launcher"}},
    };
    table.processNames = {{"Google Chrome", "chrome"},
                          {"local.mirelane.mac.Execwarden", "Execwarden"},
                          {"local.mirelane.mac.Siftwall", "Siftwall"}};
    table.commandLineTexts = {{"Google Chrome", "/opt/google/chrome/"}};
    return table;
}

LinuxAppProcesses::LinuxAppProcesses(ProcessRunner& runner, Table table)
    : LinuxAppProcesses(runner, std::move(table), Options{}) {}

LinuxAppProcesses::LinuxAppProcesses(ProcessRunner& runner, Table table, Options options)
    : runner_(runner), table_(std::move(table)), options_(std::move(options)) {}

std::vector<pid_t> LinuxAppProcesses::pidsForBundleId(const std::string& bundleId) {
    std::vector<pid_t> pids;
    const auto names = table_.executables.find(bundleId);
    if (names == table_.executables.end() || names->second.empty()) return pids;
    DIR* dir = ::opendir(options_.proc.c_str());
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        const auto pid = pidNumber(name);
        if (!pid || *pid <= 0) continue;
        const auto exe = executableName(options_.proc, name);
        if (exe && std::ranges::find(names->second, *exe) != names->second.end()) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::ranges::sort(pids);
    return pids;
}

std::string LinuxAppProcesses::literalPattern(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::strchr("\\.^$|?*+()[]{}", c) != nullptr && c != '\0') out += '\\';
        out += c;
    }
    return out;
}

std::optional<pid_t> LinuxAppProcesses::firstPidOf(const std::string& output) {
    std::string_view rest(output);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        while (!line.empty() && std::strchr(" \t\r", line.front())) line.remove_prefix(1);
        while (!line.empty() && std::strchr(" \t\r", line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        return pidNumber(line);
    }
    return std::nullopt;
}

bool LinuxAppProcesses::anyCommandLineContains(const std::string& text) {
    const auto mapped = table_.commandLineTexts.find(text);
    const std::string& wanted = mapped == table_.commandLineTexts.end() ? text : mapped->second;
    if (wanted.empty()) return false;
    ProcessRequest request;
    request.argv = {table_.pgrep, "-f", "--", literalPattern(wanted)};
    request.timeout = options_.toolTimeout;
    request.maxOutputBytes = 64 * 1024;
    const auto result = runner_.run(request);
    return result && result->succeeded();
}

std::optional<pid_t> LinuxAppProcesses::firstPidNamed(const std::string& name) {
    const auto mapped = table_.processNames.find(name);
    const std::string& wanted = mapped == table_.processNames.end() ? name : mapped->second;
    if (wanted.empty()) return std::nullopt;
    ProcessRequest request;
    request.argv = {table_.pgrep, "-x", "--", literalPattern(wanted)};
    request.timeout = options_.toolTimeout;
    request.maxOutputBytes = 64 * 1024;
    const auto result = runner_.run(request);
    if (!result || result->timedOut || result->terminatingSignal != 0) return std::nullopt;
    const auto pid = firstPidOf(result->standardOutput);
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

const std::string& LinuxAppProcesses::processName(const std::string& name) const {
    const auto mapped = table_.processNames.find(name);
    return mapped == table_.processNames.end() ? name : mapped->second;
}

std::expected<AppProcesses::ToolAnswer, std::string> LinuxAppProcesses::pgrepExact(const std::string& name) {
    const std::string& wanted = processName(name);
    if (wanted.empty()) return ToolAnswer{1, ""};
    ProcessRequest request;
    request.argv = {table_.pgrep, "-x", "--", literalPattern(wanted)};
    request.timeout = options_.toolTimeout;
    request.maxOutputBytes = 64 * 1024;
    const auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (result->timedOut || result->terminatingSignal != 0) return ToolAnswer{1, ""};
    return ToolAnswer{result->exitStatus, result->standardOutput};
}

std::expected<int, std::string> LinuxAppProcesses::pkillExact(const std::string& name) {
    const std::string& wanted = processName(name);
    if (wanted.empty()) return 1;
    ProcessRequest request;
    request.argv = {table_.pkill, "-x", "--", literalPattern(wanted)};
    request.timeout = options_.toolTimeout;
    const auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (result->timedOut || result->terminatingSignal != 0) return std::unexpected(std::string("pkill did not finish"));
    return result->exitStatus;
}

void LinuxAppProcesses::killall(const std::string& name) {
    const std::string wanted = processName(name);
    // Never an option: a name is only ever a process name.
    if (wanted.empty() || wanted.starts_with('-')) return;
    ProcessRequest request;
    request.argv = {table_.killall, "-q", wanted};
    request.timeout = options_.toolTimeout;
    std::thread([&runner = runner_, request] { (void)runner.run(request); }).detach();
}

std::optional<Date> LinuxAppProcesses::startTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto ticks = procfs::processStartTime(pid, options_.proc);
    const auto boot = mirelane::bootTime(options_.proc);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || perSecond <= 0) return std::nullopt;
    const auto sinceBoot = std::chrono::milliseconds(static_cast<std::int64_t>(*ticks * 1000 / static_cast<std::uint64_t>(perSecond)));
    return Date(std::chrono::seconds(*boot)) + sinceBoot;
}

std::optional<std::int64_t> LinuxAppProcesses::bootTime() { return mirelane::bootTime(options_.proc); }

std::vector<AppProcesses::ProcessInfo> LinuxAppProcesses::list() {
    std::vector<ProcessInfo> out;
    const auto boot = mirelane::bootTime(options_.proc);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    std::error_code ec;
    std::filesystem::directory_iterator it(options_.proc, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        const auto stat = files::readFile(it->path() / "stat", 1 << 16);
        if (!stat) continue;
        // After the name in parentheses (which may hold anything): state, ppid, ...
        const auto close = stat->rfind(')');
        if (close == std::string::npos || close + 2 >= stat->size()) continue;
        std::string_view rest = std::string_view(*stat).substr(close + 2);
        ProcessInfo info;
        info.pid = pid;
        info.uid = st.st_uid;
        info.stopped = !rest.empty() && (rest.front() == 'T' || rest.front() == 't');
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) continue;
        rest.remove_prefix(space + 1);
        const auto [ppidEnd, ppidParsed] = std::from_chars(rest.data(), rest.data() + rest.size(), info.ppid);
        if (ppidParsed != std::errc()) continue;
        // The same arithmetic as startTime(pid), so the two compare equal.
        if (const auto started = procfs::startTimeOfStat(*stat); started && boot && ticks > 0)
            info.startTime = Date(std::chrono::seconds(*boot)) +
                             std::chrono::milliseconds(static_cast<std::int64_t>(*started * 1000 / static_cast<std::uint64_t>(ticks)));
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(it->path() / "exe", linkError);
        if (!linkError) info.path = exe.string();
        out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return out;
}

std::unique_ptr<ProcessHandle> LinuxAppProcesses::open(pid_t pid) {
    if (!isSignallable(pid)) return nullptr;
    return PidfdProcessHandle::open(pid);
}

std::unique_ptr<PidfdProcessHandle> PidfdProcessHandle::open(pid_t pid) {
    if (!AppProcesses::isSignallable(pid)) return nullptr;
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return nullptr;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<PidfdProcessHandle>(new PidfdProcessHandle(pid, static_cast<int>(fd)));
}

PidfdProcessHandle::~PidfdProcessHandle() { ::close(fd_); }

bool PidfdProcessHandle::isAlive() {
    // A pidfd turns readable once its process has ended, reaped or not.
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool PidfdProcessHandle::signal(int signalNumber) {
    return ::syscall(SYS_pidfd_send_signal, fd_, signalNumber, nullptr, 0) == 0;
}

}  // namespace mirelane
