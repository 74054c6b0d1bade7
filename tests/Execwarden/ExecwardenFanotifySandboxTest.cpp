// The real Execwarden program exactly as its systemd unit runs it: the
// unit's command line (no folder given: every filesystem it sees is marked),
// the unit's mount namespace options applied around it, the machine's
// settings held. It runs inside a sandbox of the test's own: a private mount
// and PID namespace whose root is a fresh tmpfs holding the program, its
// libraries, a shell and the test's programs (pivot_root), with nothing
// mounted but that tmpfs, proc and the kernel's device filesystem, so its
// marks reach no filesystem of the machine, and its /proc shows only the
// sandbox's processes. Needs root, mount and PID namespaces and fanotify;
// skips with a message without them.
//
// The memory-file setting is the sandbox's own (a PID namespace has its
// own); user namespace limits are the machine's: the tests take the same
// lock as the other tests of the program and put back what they found.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/capability.h>
#include <linux/fuse.h>
#include <linux/loop.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <expected>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/SignerTable.h"
#include "support/ForkedCall.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#if defined(EXECWARDEN_BINARY) && defined(EXEC_FIXTURE_BINARY) && defined(EXECWARDEN_UNIT_TEMPLATE)

constexpr uid_t kNobody = 65534;
constexpr int kRefusedLaunch = 100 + EPERM;

// Where things lie in the sandbox.
constexpr const char* kGuard = "/usr/libexec/mirelane/Execwarden";
constexpr const char* kBlocked = "/apps/Game";  // the fixture, signed by a blocked team
constexpr const char* kAllowed = "/bin/true";
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kGuardErrors = "/var/log/execwarden-stderr.txt";
constexpr const char* kRecord = "/run/mirelane/execwarden-settings";
constexpr const char* kMemfdNoexec = "/proc/sys/vm/memfd_noexec";
constexpr const char* kStateFile = "/var/lib/mirelane/es-state.json";
constexpr const char* kPolicy = "/var/lib/mirelane/es_policy.json";

std::string readFile(const std::filesystem::path& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
}

bool writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The unit's [Service] settings, as its file says them.
std::multimap<std::string, std::string> readUnitSettings() {
    std::multimap<std::string, std::string> out;
    std::istringstream in(readFile(EXECWARDEN_UNIT_TEMPLATE));
    bool service = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) service = line == "[Service]";
        const auto eq = line.find('=');
        if (!service || line.starts_with("#") || eq == std::string::npos) continue;
        out.emplace(line.substr(0, eq), trimmed(line.substr(eq + 1)));
    }
    return out;
}

// The unit's settings, read before the sandbox is entered (its file is not
// there).
std::multimap<std::string, std::string>& unitSettings() {
    static std::multimap<std::string, std::string> settings = readUnitSettings();
    return settings;
}

// The program's arguments as the unit gives them (its program's place left out).
std::vector<std::string> unitArguments() {
    const auto& settings = unitSettings();
    const auto found = settings.find("ExecStart");
    if (found == settings.end()) return {};
    std::istringstream words(found->second);
    std::vector<std::string> out;
    for (std::string word; words >> word;) out.push_back(word);
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// The files the program and the test's programs need, their libraries
// among them, each with where it goes in the sandbox.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> sandboxFiles(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& more = {}) {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> out{
        {EXECWARDEN_BINARY, kGuard}, {EXEC_FIXTURE_BINARY, kBlocked}, {"/bin/true", kAllowed}, {"/bin/sh", "/bin/sh"}};
    out.insert(out.end(), more.begin(), more.end());
    std::set<std::string> libraries;
    for (const auto& [from, to] : std::vector(out)) {
        FILE* ldd = ::popen(("ldd '" + from.string() + "' 2>/dev/null").c_str(), "re");
        if (!ldd) continue;
        char line[1024];
        while (std::fgets(line, sizeof line, ldd)) {
            std::istringstream words(line);
            for (std::string word; words >> word;)
                if (word.starts_with("/")) libraries.insert(word);
        }
        ::pclose(ldd);
    }
    for (const auto& library : libraries) out.emplace_back(library, library);
    return out;
}

// One sandbox: the test's side of it.
struct SandboxPlan {
    std::filesystem::path place;  // an empty folder, where the tmpfs goes
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;
    std::string blockedDigest, guardDigest;
    bool container = false;  // the sandbox looks like a container to the program
};

int reportFd = -1;

// A line for the test to print when the sandbox's work fails.
void report(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const auto n = ::write(reportFd, line.data(), line.size());
}

bool copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::create_directories(to.parent_path(), error);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
    std::filesystem::permissions(to, std::filesystem::perms(0755), error);
    return !error;
}

// Inside the new namespaces, as their first process: the tmpfs root made
// and entered. 0 when done; otherwise why not (77: it cannot be made here).
int enterSandbox(const SandboxPlan& plan) {
    const auto& root = plan.place;
    if (::mount("mirelane-sandbox", root.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0) {
        report(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
        return 77;
    }
    for (const auto& [from, to] : plan.files)
        if (!copyInto(from, root / to.relative_path())) {
            report("cannot copy " + from.string());
            return 1;
        }
    for (const char* folder : {"proc", "dev", "etc/mirelane", "run/mirelane", "var/lib/mirelane", "var/log/mirelane",
                               "tmp", "var/tmp", "home", "root", "media", "old"})
        std::filesystem::create_directories(root / folder);
    std::filesystem::permissions(root / "tmp", std::filesystem::perms(01777));
    if (::mount("proc", (root / "proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        report(std::string("cannot mount proc: ") + std::strerror(errno));
        return 77;
    }
    if (::mount("devtmpfs", (root / "dev").c_str(), "devtmpfs", MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
        report(std::string("cannot mount the kernel's device filesystem: ") + std::strerror(errno));
        return 77;
    }
    if (::syscall(SYS_pivot_root, root.c_str(), (root / "old").c_str()) != 0 || ::chdir("/") != 0 ||
        ::umount2("/old", MNT_DETACH) != 0) {
        report(std::string("cannot pivot into the tmpfs: ") + std::strerror(errno));
        return 77;
    }
    std::filesystem::remove("/old");
    // Nothing of the machine is left to see.
    std::istringstream table(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        const auto dash = line.find(" - ");
        std::istringstream rest(dash == std::string::npos ? "" : line.substr(dash + 3));
        std::string type;
        rest >> type;
        if (type != "tmpfs" && type != "proc" && type != "devtmpfs") {
            report("the sandbox still sees " + line);
            return 1;
        }
    }
    writeFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n"
                             "other:x:65533:65533:other:/nonexistent:/bin/sh\n");
    writeFile("/etc/group", "root:x:0:\nnogroup:x:65534:\n");
    writeFile("/etc/mirelane/code-signers.json",
              json{{plan.blockedDigest, {{"teamId", "GAMETEAM01"}}}, {plan.guardDigest, {{"teamId", "MIRELANE01"}}}}.dump());
    writeFile("/var/lib/mirelane/es_policy.json", R"({"blockedTeamIds":["GAMETEAM01"]})");
    if (plan.container) writeFile("/.dockerenv", "");
    return 0;
}

// Runs `work` in a sandbox of its own; its result, or none when it did not
// end within `limit` (everything in the sandbox is killed with it). Lines it
// reports are added to `said`.
std::optional<int> inSandbox(const SandboxPlan& plan, std::chrono::seconds limit, const std::function<int()>& work,
                             std::string& said) {
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) return std::nullopt;
    const auto result = testing::runInChildWithin(limit, [&]() -> int {
        ::close(lines[0]);
        reportFd = lines[1];
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
            report(std::string("cannot make mount and PID namespaces: ") + std::strerror(errno));
            return 77;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
        const pid_t first = ::fork();
        if (first == 0) {
            // The sandbox's first process: when it ends, the kernel ends
            // every other process there; it ends with the test's child
            // (killed when the work takes too long).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int entered = enterSandbox(plan);
            ::_exit(entered != 0 ? entered : work());
        }
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first) return 1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    ::close(lines[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(lines[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(lines[0]);
    return result;
}

// --- Inside the sandbox ------------------------------------------------------

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

// Runs `path` as `uid`: its status, 100 + errno when the launch failed.
std::optional<int> launchAs(uid_t uid, const char* path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        char* argv[] = {const_cast<char*>(path), nullptr};
        char* envp[] = {nullptr};
        ::execve(path, argv, envp);
        ::_exit(100 + errno);
    }
    return waitExit(pid, 10s);
}

std::string setting(const char* path) { return trimmed(readFile(path)); }

// Kernels before 6.3 (Debian 12's 6.1) have no memory-file setting for the
// program to hold: what these tests say of the setting is then said of
// nothing (held, recorded, put back), and memory files are judged through a
// mark on their filesystem instead, or said to be unguarded.
bool memfdSettingHere() { return !setting(kMemfdNoexec).empty(); }
bool memfdHeld() { return !memfdSettingHere() || setting(kMemfdNoexec) == "2"; }
// Whether the record of the settings the program holds says the memory-file
// setting's value before it, `original`, as it should: where the kernel has
// the setting, and nowhere else. Other settings it holds (Debian's
// kernel.unprivileged_userns_clone) have lines of their own.
bool recordSaysMemfd(const std::string& record, const std::string& original) {
    const std::string line = std::string(kMemfdNoexec) + "\t" + original;
    std::istringstream lines(record);
    bool said = false, named = false;
    for (std::string each; std::getline(lines, each);) {
        said = said || trimmed(each) == line;
        named = named || each.starts_with(kMemfdNoexec);
    }
    return memfdSettingHere() ? said : !named;
}

// The program at `path` run by `uid` from a memory file holding its bytes
// (read as root first): its exit status, or 100 + errno where the launch
// failed.
std::optional<int> launchFromMemoryAs(uid_t uid, const char* path) {
    const std::string bytes = readFile(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (bytes.empty() || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        const int memory = ::memfd_create("program", MFD_CLOEXEC);
        if (memory < 0 || ::write(memory, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(98);
        char* argv[] = {const_cast<char*>("program"), nullptr};
        char* envp[] = {nullptr};
        ::fexecve(memory, argv, envp);
        ::_exit(100 + errno);
    }
    return waitExit(pid, 10s);
}

// What the unit's mount namespace options do, done around the program as
// systemd would before it starts it: a mount namespace of its own (mounts
// propagate into it, never out), a private /tmp, the home folders read-only,
// the whole tree read-only but for its state, run and log folders.
bool applyUnitMountOptions(const std::multimap<std::string, std::string>& settings) {
    auto value = [&](const char* key) {
        const auto found = settings.find(key);
        return found == settings.end() ? std::string() : found->second;
    };
    // The options that give the service a mount namespace of its own.
    static const char* const kNamespaceOptions[] = {
        "ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "ProtectKernelTunables",
        "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups", "ReadOnlyPaths", "ReadWritePaths",
        "InaccessiblePaths", "TemporaryFileSystem", "BindPaths", "BindReadOnlyPaths", "PrivateMounts", "ProtectProc"};
    const bool own = std::ranges::any_of(kNamespaceOptions, [&](const char* key) {
        const auto v = value(key);
        return !v.empty() && v != "no" && v != "false";
    });
    if (!own) return true;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
    if (value("PrivateTmp") == "yes")
        for (const char* tmp : {"/tmp", "/var/tmp"})
            if (::mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=01777") != 0) return false;
    auto readOnly = [](const char* path) {
        return ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
               ::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    if (value("ProtectHome") == "read-only" || value("ProtectHome") == "yes")
        for (const char* home : {"/home", "/root"})
            if (!readOnly(home)) return false;
    if (value("ProtectSystem") == "strict") {
        // The unit's own folders stay writable.
        for (const char* folder : {"/run/mirelane", "/var/lib/mirelane", "/var/log/mirelane"})
            if (::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0) return false;
        if (::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return false;
    }
    return true;
}

// The program as its unit starts it; `withoutPtrace`: its bounding set
// lacks CAP_SYS_PTRACE (it cannot look into other users' processes).
pid_t startGuard(bool withoutPtrace = false) {
    const auto& settings = unitSettings();
    std::vector<std::string> args{kGuard};
    for (const auto& arg : unitArguments()) args.push_back(arg);
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
    const auto environment = settings.find("Environment");
    if (environment != settings.end()) {
        std::istringstream words(environment->second);
        for (std::string word; words >> word;) env.push_back(word);
    }
    ::unlink(kGuardErrors);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int errors = ::open(kGuardErrors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) ::_exit(120);
        if (!applyUnitMountOptions(settings)) ::_exit(121);
        if (withoutPtrace && ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE) != 0) ::_exit(122);
        ::umask(0022);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(100 + errno);
    }
    return pid;
}

// Waits for the program to say it runs; false (and why, reported) when it
// did not within 10 s.
bool guardRunning(pid_t guard) {
    const bool up = testing::waitUntil(
        [&] {
            const auto text = readFile(kGuardErrors);
            return text.find("Mirelane ES extension running") != std::string::npos ||
                   text.find("Failed to") != std::string::npos || waitExit(guard, 0ms).has_value();
        },
        10s);
    const auto text = readFile(kGuardErrors);
    if (up && text.find("Mirelane ES extension running") != std::string::npos) return true;
    report(std::string(up ? "the program did not start: " : "the program did not start within 10 s: ") + text);
    return false;
}

// Stops it as systemd does; false (reported) unless it ended with 0 within 1 s.
bool stopGuard(pid_t guard) {
    ::kill(guard, SIGTERM);
    const auto status = waitExit(guard, 1s);
    if (status == 0) return true;
    report(status ? "the program ended with " + std::to_string(*status) : std::string("the program did not stop within 1 s"));
    if (!status) {
        ::kill(guard, SIGKILL);
        waitExit(guard, 10s);
    }
    return false;
}

// The unit's stop (ExecStop=) as systemd runs it against the main process
// `mainPid` ($MAINPID; none when there is no main process): the unit's
// environment and mount namespace options, the program as the sandbox holds
// it. Its status, or none (reported) when the unit has no stop of its own or
// the stop did not end within 30 s.
std::optional<int> runUnitStop(pid_t mainPid) {
    const auto& settings = unitSettings();
    const auto stop = settings.find("ExecStop");
    const auto start = settings.find("ExecStart");
    if (stop == settings.end() || start == settings.end()) {
        report("the unit has no stop of its own (ExecStop=)");
        return std::nullopt;
    }
    std::istringstream words(stop->second);
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
        if (word != "$MAINPID") args.push_back(word);
        else if (mainPid > 0) args.push_back(std::to_string(mainPid));
    }
    if (args.empty() || args[0] != start->second.substr(0, start->second.find(' '))) {
        report("the unit's stop runs another program than its start: " + stop->second);
        return std::nullopt;
    }
    args[0] = kGuard;
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
    if (const auto environment = settings.find("Environment"); environment != settings.end()) {
        std::istringstream more(environment->second);
        for (std::string word; more >> word;) env.push_back(word);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int errors = ::open("/var/log/execwarden-stop-stderr.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) ::_exit(120);
        if (!applyUnitMountOptions(settings)) ::_exit(121);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(100 + errno);
    }
    const auto status = waitExit(pid, 30s);
    if (!status) {
        report("the unit's stop did not end within 30 s");
        ::kill(pid, SIGKILL);
        waitExit(pid, 10s);
    }
    return status;
}

// The processes of the sandbox in uninterruptible sleep now.
std::vector<std::string> sleepingUninterruptibly() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D')
            out.push_back(name + " (" + readFile(entry.path() / "wchan") + ")");
    }
    return out;
}

// Whether the program's fanotify group marks the mount at `path` (in a
// container: the mount itself; otherwise its filesystem).
bool guardMarks(pid_t guard, const std::filesystem::path& path, bool container) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0) return false;
    char wanted[64];
    if (container)
        std::snprintf(wanted, sizeof wanted, "fanotify mnt_id:%llx ", static_cast<unsigned long long>(st.stx_mnt_id));
    else
        std::snprintf(wanted, sizeof wanted, "fanotify sdev:%x ", (st.stx_dev_major << 20) | st.stx_dev_minor);
    const auto fds = "/proc/" + std::to_string(guard) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) != "anon_inode:[fanotify]") continue;
        std::istringstream info(readFile("/proc/" + std::to_string(guard) + "/fdinfo/" + entry.path().filename().string()));
        for (std::string line; std::getline(info, line);)
            if (line.starts_with(wanted)) return true;
    }
    return false;
}

// A user's namespaces of their own, made by user 65534 (a user namespace
// and a mount namespace in it) and kept by a process that only waits.
class UserNamespaceHolder {
public:
    UserNamespaceHolder() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            // Its own /proc files are its own again after the change of user.
            ::prctl(PR_SET_DUMPABLE, 1);
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(98);
            if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 65534 1") ||
                !writeFile("/proc/self/gid_map", "0 65534 1"))
                ::_exit(97);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(95);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool made = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!made) return;
        const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/";
        user_ = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
        mnt_ = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~UserNamespaceHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (user_ >= 0) ::close(user_);
        if (mnt_ >= 0) ::close(mnt_);
    }
    bool made() const { return user_ >= 0 && mnt_ >= 0; }
    pid_t pid() const { return pid_; }
    // `work`'s result, run in the namespaces as the user (root there).
    std::optional<int> run(const std::function<int()>& work) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            if (::setns(user_, CLONE_NEWUSER) != 0 || ::setns(mnt_, CLONE_NEWNS) != 0) ::_exit(98);
            ::_exit(work());
        }
        return waitExit(pid, 10s);
    }

private:
    pid_t pid_ = -1;
    int user_ = -1, mnt_ = -1;
};
// Opens `path` with `flags` (creating it 0644) in a child of `uid`: 0 when
// it opened, else the errno.
int tryOpenAs(uid_t uid, const std::string& path, int flags) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(199);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    return waitExit(pid, 10s).value_or(-1);
}

// A package run as dpkg is one: a root process (its "PID STARTTIME" in the
// package manager's window when `opensWindow`) whose children do the work.
class PackageRun {
public:
    PackageRun() {
        int go[2], done[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(done[0]);
            // Each line read, "UID PATH", is a path to open for writing, by
            // a child of that user.
            for (std::string line;;) {
                char c = 0;
                if (::read(go[0], &c, 1) != 1) ::_exit(0);
                if (c != '\n') {
                    line.push_back(c);
                    continue;
                }
                const auto space = line.find(' ');
                const int result = tryOpenAs(static_cast<uid_t>(std::stoul(line.substr(0, space))),
                                             line.substr(space + 1), O_WRONLY | O_CREAT);
                const char answer = static_cast<char>(result);
                if (::write(done[1], &answer, 1) != 1) ::_exit(1);
                line.clear();
            }
        }
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }
    ~PackageRun() { end(); }
    pid_t pid() const { return pid_; }
    // Writes the window naming this run (its owner `owner`).
    bool openWindow(uid_t owner = 0) const {
        const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return false;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {
        }
        return writeFile("/run/mirelane/package-window", std::to_string(pid_) + " " + field + "\n") &&
               ::chown("/run/mirelane/package-window", owner, owner) == 0;
    }
    // Opens `path` for writing from a child of the run, of user `uid`: 0
    // or the errno.
    int write(const std::string& path, uid_t uid = 0) const {
        const std::string line = std::to_string(uid) + " " + path + "\n";
        if (::write(go_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
        char answer = 0;
        return ::read(done_, &answer, 1) == 1 ? static_cast<unsigned char>(answer) : -1;
    }
    void end() {
        if (go_ >= 0) ::close(go_);
        if (done_ >= 0) ::close(done_);
        go_ = done_ = -1;
        if (pid_ > 0) waitExit(pid_, 10s);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, done_ = -1;
};


// Runs `program` with `args` as `uid` (its own session, standard output and
// error to /dev/null): its status, 100 + errno when it could not be started.
std::optional<int> runAs(uid_t uid, const char* program, std::vector<std::string> args,
                         std::chrono::milliseconds limit = 10s) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, nullptr};
        ::execve(program, argv.data(), envp);
        ::_exit(100 + errno);
    }
    return waitExit(pid, limit);
}

// A user's FUSE mount as Debian gives every user one: the setuid
// fusermount3 of the fuse3 package, and squashfuse, which mounts an image
// through it.
constexpr const char* kFusermount = "/bin/fusermount3";
constexpr const char* kSquashfuse = "/bin/squashfuse";
constexpr const char* kGameImage = "/var/tmp/game.sqfs";  // a squashfs image holding the blocked program as Game

// In the sandbox: what fusermount3 needs of the system (its copy setuid
// root, the mount table where it looks) and a folder of user 65534's own to
// mount on. False (reported) when it cannot be made.
bool prepareUsersFuse(const char* mountPoint) {
    if (::chmod(kFusermount, 04755) != 0 || ::symlink("/proc/self/mounts", "/etc/mtab") != 0) {
        report(std::string("cannot make fusermount3 setuid: ") + std::strerror(errno));
        return false;
    }
    std::filesystem::create_directories(mountPoint);
    for (std::filesystem::path at = mountPoint; at != "/home"; at = at.parent_path())
        if (::chown(at.c_str(), kNobody, kNobody) != 0) return false;
    return true;
}

// A user's FUSE server that holds a regular file, "file", and a program,
// "program" (`program`'s bytes), and answers every request of its own
// user, but never an open by anyone else: the guard's own open of a file
// there (the kernel's, for the event it reads, or its look at an
// instigator's program) would wait for ever. Serves `fd` until it is killed.
[[noreturn]] void serveItsUserOnly(int fd, const std::string& program) {
    std::vector<char> buffer((1 << 20) + 4096);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
        fuse_in_header in {};
        std::memcpy(&in, buffer.data(), sizeof in);
        auto reply = [&](int error, const void* body, std::size_t size) {
            fuse_out_header out{.len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + size), .error = -error,
                                .unique = in.unique};
            iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
            (void)::writev(fd, parts, size > 0 ? 2 : 1);
        };
        // Node 1: the folder, 2: the file, 3: the program.
        auto attributes = [&](fuse_attr& attr, std::uint64_t node) {
            attr.ino = node;
            attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : node == 2 ? S_IFREG | 0644 : S_IFREG | 0755;
            attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
            attr.size = node == 3 ? program.size() : 0;
            attr.uid = kNobody;
            attr.gid = kNobody;
            attr.blksize = 4096;
        };
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_out init{};
                init.major = FUSE_KERNEL_VERSION;
                init.minor = FUSE_KERNEL_MINOR_VERSION;
                init.max_readahead = 65536;
                init.max_background = 16;
                init.congestion_threshold = 12;
                init.max_write = 65536;
                init.time_gran = 1;
                reply(0, &init, sizeof init);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out attr{};
                attr.attr_valid = 3600;
                attributes(attr.attr, in.nodeid);
                reply(0, &attr, sizeof attr);
                break;
            }
            case FUSE_LOOKUP: {
                const std::string_view name = buffer.data() + sizeof in;
                if (name != "file" && name != "program") {
                    reply(ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out entry{};
                entry.nodeid = name == "file" ? 2 : 3;
                entry.generation = 1;
                entry.entry_valid = entry.attr_valid = 3600;
                attributes(entry.attr, entry.nodeid);
                reply(0, &entry, sizeof entry);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                if (in.uid != kNobody) break;  // never answered
                fuse_open_out open{};
                reply(0, &open, sizeof open);
                break;
            }
            case FUSE_READ: {
                fuse_read_in read{};
                std::memcpy(&read, buffer.data() + sizeof in, sizeof read);
                const std::string_view content = in.nodeid == 3 ? std::string_view(program) : std::string_view();
                const auto from = std::min<std::size_t>(read.offset, content.size());
                const auto part = content.substr(from, read.size);
                reply(0, part.data(), part.size());
                break;
            }
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH: reply(0, nullptr, 0); break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT: break;
            default: reply(ENOSYS, nullptr, 0); break;
        }
    }
}

// --- The test's side ----------------------------------------------------------

// /dev/fuse open to every user, as Debian has it, for the test's length; its
// mode is put back after (the kernel's device filesystem is the machine's).
class DevFuseOpenToAll {
public:
    DevFuseOpenToAll() {
        struct stat st {};
        if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return;
        mode_ = st.st_mode & 07777;
        changed_ = ::chmod("/dev/fuse", 0666) == 0;
    }
    ~DevFuseOpenToAll() {
        if (changed_) ::chmod("/dev/fuse", mode_);
    }
    bool open() const { return changed_; }

private:
    mode_t mode_ = 0;
    bool changed_ = false;
};

// The machine's FUSE tools, or why they are missing.
std::expected<std::map<std::string, std::filesystem::path>, std::string> fuseTools() {
    std::map<std::string, std::filesystem::path> out;
    for (const char* name : {"fusermount3", "squashfuse", "mksquashfs"})
        for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
            if (!out.contains(name) && ::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0)
                out[name] = std::filesystem::path(folder) / name;
    std::string missing;
    for (const char* name : {"fusermount3", "squashfuse", "mksquashfs"})
        if (!out.contains(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
    if (!missing.empty()) return std::unexpected("no " + missing + " here (packages fuse3, squashfuse, squashfs-tools)");
    return out;
}

// Holds the lock of the tests that change the kernel settings the program
// holds, and puts back the machine's user namespace limits found.
class KernelSettingsLock {
public:
    KernelSettingsLock() {
        lock_ = ::open("/tmp/mirelane-memfd-noexec.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        for (const char* path : {"/proc/sys/user/max_user_namespaces", "/proc/sys/kernel/unprivileged_userns_clone"})
            before_.emplace_back(path, setting(path));
    }
    ~KernelSettingsLock() {
        for (const auto& [path, value] : before_)
            if (!value.empty() && setting(path.c_str()) != value) writeFile(path, value + "\n");
        if (lock_ >= 0) ::close(lock_);
    }

private:
    int lock_ = -1;
    std::vector<std::pair<std::string, std::string>> before_;
};

class ExecwardenFanotifySandbox : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events and namespaces need root";
        if (unitArguments() != std::vector<std::string>{"--auth-source", "fanotify"})
            ADD_FAILURE() << "the unit runs the program otherwise than this test knows";
        plan.place = place.path() / "root";
        std::filesystem::create_directories(plan.place);
        plan.files = sandboxFiles();
        const auto blocked = SignerTable::contentDigest(EXEC_FIXTURE_BINARY);
        const auto guard = SignerTable::contentDigest(EXECWARDEN_BINARY);
        ASSERT_TRUE(blocked && guard);
        plan.blockedDigest = *blocked;
        plan.guardDigest = *guard;
        plan.container = GetParam();
    }
    // Runs `work` in the sandbox; fails the test with what it said unless
    // it returned 0; skips where the sandbox cannot be made.
    void runInSandbox(std::chrono::seconds limit, const std::function<int()>& work) {
        std::string said;
        const auto result = inSandbox(plan, limit, work, said);
        lastSaid = said;
        if (result == 77) GTEST_SKIP() << said;
        ASSERT_TRUE(result.has_value()) << "the sandbox's work did not end within " << limit.count() << " s\n" << said;
        EXPECT_EQ(*result, 0) << said;
    }
    // What the last sandbox's work said.
    std::string lastSaid;

    KernelSettingsLock lock;
    testing::TempDir place;
    SandboxPlan plan;
};

// Started as the unit starts it, the program holds the memory-file setting
// (recording the value to put back on /run, which it has marked), refuses
// a blocked program to another user and lets an allowed one run, and stops
// within a second of SIGTERM with the setting back.
TEST_P(ExecwardenFanotifySandbox, StartsJudgesAndStopsAsItsUnitRunsIt) {
    runInSandbox(60s, [] {
        const std::string before = setting(kMemfdNoexec);
        if (before == "2") writeFile(kMemfdNoexec, "0\n");
        const std::string original = setting(kMemfdNoexec);
        if (original == "2") {
            report("the sandbox's memory-file setting cannot be lowered to change it");
            return 77;
        }
        const auto begun = std::chrono::steady_clock::now();
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        report("started in " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()) +
               " ms");
        int failures = 0;
        if (!memfdHeld()) report("the memory-file setting is not held"), ++failures;
        if (!recordSaysMemfd(readFile(kRecord), original))
            report("the record says: " + readFile(kRecord)), ++failures;
        if (const auto status = launchAs(kNobody, kBlocked); status != kRefusedLaunch)
            report("the blocked program, for user 65534: " + std::to_string(status.value_or(-1))), ++failures;
        // From a memory file: refused (by the guard, or by the kernel for
        // the setting held: EACCES), or the guard says memory files are not
        // guarded.
        const auto state = json::parse(readFile(kStateFile), nullptr, false);
        const auto degraded = state.is_object() ? state.value("appBlockingDegraded", json::array()) : json::array();
        const bool unguarded = std::ranges::find(degraded, json("memory files")) != degraded.end();
        if (unguarded) report("memory files are said to be unguarded on this kernel");
        if (const auto status = launchFromMemoryAs(kNobody, kBlocked);
            (status == kRefusedLaunch || status == 100 + EACCES) == unguarded)
            report("the blocked program from a memory file, for user 65534: " + std::to_string(status.value_or(-1)) +
                   (unguarded ? ", said to be unguarded" : ", said to be guarded")),
                ++failures;
        if (const auto status = launchAs(kNobody, kAllowed); status != 0)
            report("an allowed program, for user 65534: " + std::to_string(status.value_or(-1))), ++failures;
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) return 1;
        if (setting(kMemfdNoexec) != original) report("the setting was not put back at the stop"), ++failures;
        if (std::filesystem::exists(kRecord)) report("the record is left after the stop"), ++failures;
        return failures == 0 ? 0 : 1;
    });
}

// Fifty starts and stops while two users launch a blocked and an allowed
// program in a loop: every start and stop ends, and nobody is left waiting.
TEST_P(ExecwardenFanotifySandbox, FiftyStartsAndStopsUnderLaunchesLeaveNobodyWaiting) {
    runInSandbox(240s, [] {
        std::vector<pid_t> loaders;
        for (const uid_t uid : {kNobody, kNobody - 1}) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
                ::execl("/bin/sh", "sh", "-c", "while :; do \"$1\"; \"$2\"; done", "sh", kBlocked, kAllowed, nullptr);
                ::_exit(100 + errno);
            }
            loaders.push_back(pid);
        }
        int status = 0;
        for (int cycle = 0; cycle < 50 && status == 0; ++cycle) {
            const pid_t guard = startGuard();
            if (!guardRunning(guard) || !stopGuard(guard)) {
                report("in cycle " + std::to_string(cycle));
                status = 1;
            }
            // A launch reading its program from a busy disk sleeps so for a
            // moment too; one left waiting on the stopped guard never wakes.
            if (status == 0 && !testing::waitUntil([] { return sleepingUninterruptibly().empty(); }, 5s)) {
                for (const auto& waiting : sleepingUninterruptibly()) report("still waiting: " + waiting);
                status = 1;
            }
        }
        for (const pid_t pid : loaders) ::kill(pid, SIGKILL);
        for (const pid_t pid : loaders) ::waitpid(pid, nullptr, 0);
        return status;
    });
}

// Killed, the program leaves the setting held and its record; the next
// start puts back the value from before the killed run at its stop.
TEST_P(ExecwardenFanotifySandbox, AfterAKillTheNextStartPutsTheSettingsBack) {
    runInSandbox(60s, [] {
        if (setting(kMemfdNoexec) == "2") writeFile(kMemfdNoexec, "0\n");
        const std::string original = setting(kMemfdNoexec);
        pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        ::kill(guard, SIGKILL);
        waitExit(guard, 10s);
        if (memfdSettingHere() && (setting(kMemfdNoexec) != "2" || !std::filesystem::exists(kRecord))) {
            report("a killed program left no setting to put back");
            return 1;
        }
        guard = startGuard();
        if (!guardRunning(guard)) return 1;
        if (launchAs(kNobody, kBlocked) != kRefusedLaunch) report("the blocked program ran after the restart");
        if (!stopGuard(guard)) return 1;
        if (setting(kMemfdNoexec) != original) {
            report("after the restart's stop the setting is " + setting(kMemfdNoexec) + ", was " + original);
            return 1;
        }
        return std::filesystem::exists(kRecord) ? 1 : 0;
    });
}

// A user's namespace made before the program started: what they mount
// there afterwards (a filesystem of their own with a copy of the blocked
// program, an overlay over its folder, a bind mount of the folder) is
// marked as it appears, and the blocked program is refused from each.
TEST_P(ExecwardenFanotifySandbox, MountsInAUsersNamespaceMadeBeforeItAreJudged) {
    const bool container = GetParam();
    runInSandbox(60s, [container] {
        for (const char* folder : {"/media/own", "/media/over", "/media/bound", "/media/scratch"})
            std::filesystem::create_directories(folder);
        const UserNamespaceHolder holder;
        if (!holder.made()) {
            report("user 65534 cannot make a user namespace here");
            return 77;
        }
        // The blocked program's bytes, read before the program starts (it
        // refuses reads of blocked programs' content), for the user's copy.
        const int content = ::open(kBlocked, O_RDONLY | O_CLOEXEC);
        if (content < 0) return 1;
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        struct Case {
            const char* name;
            const char* mountPoint;
            std::function<int()> mount;
            const char* program;
        };
        const std::vector<Case> cases{
            {"a filesystem of their own with a copy", "/media/own",
             [content] {
                 if (::mount("mine", "/media/own", "tmpfs", 0, "size=16m") != 0) return 10;
                 const int copy = ::open("/media/own/Game", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
                 if (copy < 0) return 11;
                 char buffer[65536];
                 off_t at = 0;
                 for (ssize_t n; (n = ::pread(content, buffer, sizeof buffer, at)) > 0; at += n)
                     if (::write(copy, buffer, static_cast<std::size_t>(n)) != n) return 12;
                 ::close(copy);
                 return 0;
             },
             "/media/own/Game"},
            {"an overlay over the program's folder", "/media/over",
             [] {
                 if (::mount("mine", "/media/scratch", "tmpfs", 0, "size=16m") != 0) return 10;
                 std::filesystem::create_directories("/media/scratch/upper");
                 std::filesystem::create_directories("/media/scratch/work");
                 return ::mount("overlay", "/media/over", "overlay", 0,
                                "lowerdir=/apps,upperdir=/media/scratch/upper,workdir=/media/scratch/work") == 0
                            ? 0
                            : 12;
             },
             "/media/over/Game"},
            {"a bind mount of the program's folder", "/media/bound",
             [] { return ::mount("/apps", "/media/bound", nullptr, MS_BIND, nullptr) == 0 ? 0 : 13; },
             "/media/bound/Game"},
        };
        int failures = 0;
        for (const auto& c : cases) {
            if (const auto mounted = holder.run(c.mount); mounted != 0) {
                report(std::string(c.name) + ": the user could not mount it (" + std::to_string(mounted.value_or(-1)) + ")");
                ++failures;
                continue;
            }
            const auto seen = "/proc/" + std::to_string(holder.pid()) + "/root" + c.mountPoint;
            if (!testing::waitUntil([&] { return guardMarks(guard, seen, container); }, 2s))
                report(std::string(c.name) + ": not marked"), ++failures;
            const auto status = holder.run([&] {
                char* argv[] = {const_cast<char*>(c.program), nullptr};
                char* envp[] = {nullptr};
                ::execve(argv[0], argv, envp);
                return 100 + errno;
            });
            if (status != kRefusedLaunch)
                report(std::string(c.name) + ": the blocked program gave " + std::to_string(status.value_or(-1))), ++failures;
        }
        if (readFile(kStateFile).find("other mount namespaces") != std::string::npos)
            report("every namespace was in reach, yet: " + readFile(kStateFile)), ++failures;
        // What such a namespace still allows (a new mount namespace made
        // from it, a filesystem never attached, a mount that wins the race
        // to its mark) is not guarded: app blocking says so from the start.
        const auto state = json::parse(readFile(kStateFile), nullptr, false);
        const auto degraded = state.is_object() ? state.value("appBlockingDegraded", json::array()) : json::array();
        if (std::ranges::find(degraded, json("earlier user namespaces")) == degraded.end())
            report("a user namespace made before the start is not reported: " + readFile(kStateFile)), ++failures;
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
}

// Where the program cannot look into another user's namespace (here: its
// bounding set lacks CAP_SYS_PTRACE), app blocking says it is degraded: at
// the start, in the heartbeat and in es-state.json, never plainly on.
TEST_P(ExecwardenFanotifySandbox, ANamespaceItCannotReachIsReportedAsDegraded) {
    runInSandbox(60s, [] {
        const UserNamespaceHolder holder;
        if (!holder.made()) {
            report("user 65534 cannot make a user namespace here");
            return 77;
        }
        const pid_t guard = startGuard(true);
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        std::istringstream errors(readFile(kGuardErrors));
        bool said = false;
        for (std::string line; std::getline(errors, line);)
            said = said || (line.find("app blocking is degraded on this system, not guarded: ") != std::string::npos &&
                            line.find("other mount namespaces") != std::string::npos);
        if (!said) report("the start line does not say so: " + readFile(kGuardErrors)), ++failures;
        const auto state = json::parse(readFile(kStateFile), nullptr, false);
        const auto degraded = state.is_object() ? state.value("appBlockingDegraded", json::array()) : json::array();
        if (std::ranges::find(degraded, json("other mount namespaces")) == degraded.end())
            report("es-state.json does not say so: " + readFile(kStateFile)), ++failures;
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
}
// The product's files root's own tools might change are guarded as the
// bundle is, against root too: the package's tools beside the bundle (which
// root runs from the maintainer scripts and the filter's unit), the signer
// table (which says which programs are the product's), the units, the
// guard's record of the settings it holds. A file another program creates
// there is taken away again, though the guard sees /usr and /etc read-only
// (its unit's ProtectSystem=strict): nothing is left behind.
TEST_P(ExecwardenFanotifySandbox, RootsToolsTheSignerTableAndTheGuardsSettingsAreGuarded) {
    runInSandbox(60s, [] {
        const std::string bundle = "/usr/lib/mirelane/Mirelane.app/Contents/MacOS";
        std::filesystem::create_directories(bundle);
        std::filesystem::create_directories("/lib/systemd/system");
        for (const char* tool : {"/usr/lib/mirelane/merge-signers", "/usr/lib/mirelane/browser-signers",
                                 "/usr/lib/mirelane/siftwall-clear-rules", "/lib/systemd/system/siftwall.service",
                                 "/lib/systemd/system/execwarden.service", "/lib/systemd/system/mirelaned.service"})
            writeFile(tool, "#!/bin/sh\n", 0755);
        const std::string table = readFile("/etc/mirelane/code-signers.json");
        writeFile("/var/lib/mirelane/es_policy.json", R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true})");
        // The guard holds a setting, and records it.
        if (setting(kMemfdNoexec) == "2") writeFile(kMemfdNoexec, "0\n");
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        struct Case {
            std::string path;
            int flags;
            bool existed;
        };
        const Case cases[] = {
            {"/usr/lib/mirelane/merge-signers", O_WRONLY | O_TRUNC, true},
            {"/usr/lib/mirelane/browser-signers", O_WRONLY | O_APPEND, true},
            {"/usr/lib/mirelane/siftwall-clear-rules", O_RDWR, true},
            {"/usr/lib/mirelane/new-tool", O_WRONLY | O_CREAT, false},
            {bundle + "/new-program", O_WRONLY | O_CREAT, false},
            {"/etc/mirelane/code-signers.json", O_WRONLY | O_TRUNC, true},
            {"/etc/mirelane/code-signers.json.new", O_WRONLY | O_CREAT, false},
            {"/lib/systemd/system/siftwall.service", O_WRONLY | O_TRUNC, true},
            {"/lib/systemd/system/execwarden.service", O_WRONLY | O_TRUNC, true},
            {"/run/mirelane/execwarden-settings", O_WRONLY | O_APPEND, true},
        };
        for (const auto& c : cases) {
            // No setting held (no memory-file setting here, nor another), no record.
            if (c.path == kRecord && !memfdSettingHere() && !std::filesystem::exists(kRecord)) continue;
            if (c.existed && !std::filesystem::exists(c.path)) {
                report(c.path + " is not there to guard"), ++failures;
                continue;
            }
            if (const int result = tryOpenAs(0, c.path, c.flags); result != EPERM)
                report("root's write to " + c.path + ": " + std::to_string(result)), ++failures;
            if (std::filesystem::exists(c.path) != c.existed)
                report(c.path + (c.existed ? " is gone" : " was left behind")), ++failures;
        }
        if (readFile("/etc/mirelane/code-signers.json") != table) report("the signer table changed"), ++failures;
        if (readFile("/usr/lib/mirelane/merge-signers") != "#!/bin/sh\n") report("merge-signers changed"), ++failures;
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
}

// The package manager's window: while the package run named in it (dpkg)
// runs, root's writes from that run to the guarded files pass; nobody
// else's do (root's outside the run, a user's inside it), a window not
// root's is not one, and one whose run has ended is closed. Launches are
// judged all along.
TEST_P(ExecwardenFanotifySandbox, ThePackageManagersWindowLetsOnlyRootsPackageRunWrite) {
    runInSandbox(60s, [] {
        std::filesystem::create_directories("/usr/lib/mirelane");
        writeFile("/usr/lib/mirelane/merge-signers", "#!/bin/sh\n", 0755);
        writeFile("/var/lib/mirelane/shared", "", 0666);
        ::chmod("/var/lib/mirelane/shared", 0666);
        writeFile("/var/lib/mirelane/es_policy.json", R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true})");
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        auto expect = [&](const std::string& name, int got, int wanted) {
            if (got != wanted) report(name + ": " + std::to_string(got) + ", not " + std::to_string(wanted)), ++failures;
        };
        {
            PackageRun run;
            expect("the run's write before its window opens", run.write("/usr/lib/mirelane/merge-signers"), EPERM);
            if (!run.openWindow()) return 1;
            expect("the run's write to a tool", run.write("/usr/lib/mirelane/merge-signers"), 0);
            expect("the run's new file in the bundle's folder", run.write("/usr/lib/mirelane/new"), 0);
            expect("the run's write to the signer table", run.write("/etc/mirelane/code-signers.json"), 0);
            expect("root's write from outside the run", tryOpenAs(0, "/usr/lib/mirelane/merge-signers", O_WRONLY), EPERM);
            expect("a user's write from inside the run", run.write("/var/lib/mirelane/shared", kNobody), EPERM);
            expect("the blocked program, for a user, while the window is open", launchAs(kNobody, kBlocked).value_or(-1),
                   kRefusedLaunch);
            expect("the blocked program, for root", launchAs(0, kBlocked).value_or(-1), kRefusedLaunch);
            if (!run.openWindow(kNobody)) return 1;
            expect("the run's write through a window not root's", run.write("/usr/lib/mirelane/merge-signers"), EPERM);
            if (!run.openWindow()) return 1;
            run.end();
        }
        PackageRun later;
        expect("a write once the window's run has ended", later.write("/usr/lib/mirelane/merge-signers"), EPERM);
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
}

// An upgrade replaces the program; the unit's reload (SIGUSR1) hands over to
// the new one in place: it judges beside the old one from its first mark,
// then the old one ends, leaving the settings held for it. The blocked
// program, tried all along by root and by a user, never runs. A new program
// that cannot take over leaves the old one running with the settings held.
TEST_P(ExecwardenFanotifySandbox, AReloadHandsOverToTheNewProgramWithNoMomentUnjudged) {
    runInSandbox(120s, [] {
        if (setting(kMemfdNoexec) == "2") writeFile(kMemfdNoexec, "0\n");
        const std::string original = setting(kMemfdNoexec);
        // As the product runs it: its own files guarded, the new program's
        // writes to them judged by the old one.
        writeFile("/var/lib/mirelane/es_policy.json", R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true})");
        pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        // A new program where the unit's points: a copy renamed over it.
        const std::string next = std::string(kGuard) + ".new";
        if (!copyInto(kGuard, next) || ::rename(next.c_str(), kGuard) != 0) return 1;
        struct stat installed {};
        ::stat(kGuard, &installed);
        std::vector<pid_t> loaders;
        for (const uid_t uid : {uid_t{0}, kNobody}) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
                ::execl("/bin/sh", "sh", "-c", "while :; do \"$1\" && echo ran >>/tmp/blocked-ran; done", "sh", kBlocked,
                        nullptr);
                ::_exit(100 + errno);
            }
            loaders.push_back(pid);
        }
        std::this_thread::sleep_for(200ms);
        const auto begun = std::chrono::steady_clock::now();
        ::kill(guard, SIGUSR1);
        pid_t successor = 0;
        testing::waitUntil(
            [&] {
                const auto text = readFile(kGuardErrors);
                const auto at = text.find("handed over to pid ");
                if (at != std::string::npos) successor = std::atoi(text.c_str() + at + 19);
                return successor > 0;
            },
            30s);
        if (successor <= 0) {
            report("no hand-over: " + readFile(kGuardErrors));
            return 1;
        }
        report("handed over in " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()) +
               " ms");
        if (const auto status = waitExit(guard, 2s); status != 0)
            report("the old program ended with " + std::to_string(status.value_or(-1))), ++failures;
        struct stat running {};
        if (::stat(("/proc/" + std::to_string(successor) + "/exe").c_str(), &running) != 0 ||
            running.st_ino != installed.st_ino)
            report("the successor does not run the new program"), ++failures;
        if (!memfdHeld()) report("the memory-file setting was put back at the hand-over"), ++failures;
        if (!recordSaysMemfd(readFile(kRecord), original))
            report("the record after the hand-over says: " + readFile(kRecord)), ++failures;
        std::this_thread::sleep_for(300ms);
        for (const pid_t pid : loaders) ::kill(pid, SIGKILL);
        for (const pid_t pid : loaders) ::waitpid(pid, nullptr, 0);
        if (const auto ran = readFile("/tmp/blocked-ran"); !ran.empty())
            report("the blocked program ran " + std::to_string(std::ranges::count(ran, '\n')) + " times"), ++failures;
        if (launchAs(kNobody, kBlocked) != kRefusedLaunch) report("the successor lets the blocked program run"), ++failures;

        // A new program that cannot take over: the one running runs on.
        guard = successor;
        writeFile(next, "#!/bin/sh\nexit 3\n", 0755);
        if (::rename(next.c_str(), kGuard) != 0) return 1;
        ::kill(guard, SIGUSR1);
        if (!testing::waitUntil([&] { return readFile(kGuardErrors).find("this one runs on") != std::string::npos; }, 35s))
            report("a failed hand-over is not said: " + readFile(kGuardErrors)), ++failures;
        if (waitExit(guard, 0ms)) report("the program ended on a failed hand-over"), ++failures;
        if (!memfdHeld()) report("a failed hand-over put the setting back"), ++failures;
        if (launchAs(kNobody, kBlocked) != kRefusedLaunch) report("after a failed hand-over the blocked program runs"), ++failures;

        // Stopped while a new program is starting: it stops at once, and
        // takes the new one with it (no guard left running unknown to its
        // unit).
        writeFile(next, "#!/bin/sh\nwhile :; do :; done\n", 0755);
        if (::rename(next.c_str(), kGuard) != 0) return 1;
        const auto said = readFile(kGuardErrors).size();
        ::kill(guard, SIGUSR1);
        std::this_thread::sleep_for(300ms);
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) return 1;
        const auto after = readFile(kGuardErrors).substr(said);
        const auto named = after.find("the new guard (pid ");
        const pid_t started = named == std::string::npos ? 0 : std::atoi(after.c_str() + named + 19);
        if (started <= 0 || std::filesystem::exists("/proc/" + std::to_string(started)))
            report("the new program starting at the stop was not ended: " + after), ++failures;
        if (setting(kMemfdNoexec) != original) report("the successor's stop did not put the setting back"), ++failures;
        if (std::filesystem::exists(kRecord)) report("the record is left after the successor's stop"), ++failures;
        return failures == 0 ? 0 : 1;
    });
}


// After a hand-over the unit's main process is not systemd's child, and
// systemd kills such a process at once after its own SIGTERM: the unit's
// stop signals the main process itself and waits for its end. After two
// hand-overs the stop ends the guard with status 0 and every setting it
// held put back; the refusals counted before each hand-over are carried on
// by the next guard. With no main process left the stop has nothing to do.
TEST_P(ExecwardenFanotifySandbox, AStopAfterTwoHandOversEndsTheGuardCleanlyAndTheCountsGoOn) {
    runInSandbox(120s, [] {
        if (setting(kMemfdNoexec) == "2") writeFile(kMemfdNoexec, "0\n");
        const std::string original = setting(kMemfdNoexec);
        const std::string namespaces = setting("/proc/sys/user/max_user_namespaces");
        pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        auto state = [] { return json::parse(readFile(kStateFile), nullptr, false); };
        std::int64_t refused = 0;
        for (int round = 1; round <= 2; ++round) {
            for (int launch = 0; launch < round; ++launch)
                if (launchAs(kNobody, kBlocked) == kRefusedLaunch) ++refused;
            const auto said = readFile(kGuardErrors).size();
            ::kill(guard, SIGUSR1);
            pid_t successor = 0;
            testing::waitUntil(
                [&] {
                    const auto text = readFile(kGuardErrors);
                    const auto at = text.find("handed over to pid ", said);
                    if (at != std::string::npos) successor = std::atoi(text.c_str() + at + 19);
                    return successor > 0;
                },
                30s);
            if (successor <= 0) {
                report("no hand-over in round " + std::to_string(round) + ": " + readFile(kGuardErrors).substr(said));
                return 1;
            }
            // The sandbox's first process, this one, is every orphan's parent.
            if (const auto status = waitExit(guard, 5s); status != 0)
                report("the guard before hand-over " + std::to_string(round) + " ended with " +
                       std::to_string(status.value_or(-1))),
                    ++failures;
            guard = successor;
            // The new guard says the counts of the one before as its own.
            if (!testing::waitUntil(
                    [&] {
                        const auto now = state();
                        return now.is_object() && now.value("pid", 0) == guard && now.value("blocksTotal", -1) == refused;
                    },
                    10s))
                report("after hand-over " + std::to_string(round) + " (" + std::to_string(refused) +
                       " refused), es-state.json says: " + readFile(kStateFile)),
                    ++failures;
        }
        if (const auto after = state(); !after.is_object() || after.value("lastBlockedPath", json(nullptr)) != json(kBlocked))
            report("the last refusal is not carried on: " + readFile(kStateFile)), ++failures;
        if (!memfdHeld()) report("the memory-file setting is not held after the hand-overs"), ++failures;
        if (launchAs(kNobody, kBlocked) != kRefusedLaunch) report("after two hand-overs the blocked program runs"), ++failures;

        const auto stop = runUnitStop(guard);
        if (stop != 0) {
            report("the unit's stop ended with " + (stop ? std::to_string(*stop) : std::string("nothing")) + ": " +
                   readFile("/var/log/execwarden-stop-stderr.txt"));
            ++failures;
        }
        // Ended by the time the stop has, with 0: nothing is left for
        // systemd's own signals.
        if (const auto status = waitExit(guard, stop ? 0ms : 10s); status != 0) {
            report(status ? "the guard ended with " + std::to_string(*status)
                          : std::string("the guard still runs after the unit's stop"));
            ++failures;
            ::kill(guard, SIGKILL);
            waitExit(guard, 10s);
        }
        if (setting(kMemfdNoexec) != original)
            report("the memory-file setting is " + setting(kMemfdNoexec) + " after the stop, was " + original), ++failures;
        if (setting("/proc/sys/user/max_user_namespaces") != namespaces)
            report("user.max_user_namespaces is " + setting("/proc/sys/user/max_user_namespaces") +
                   " after the stop, was " + namespaces),
                ++failures;
        if (std::filesystem::exists(kRecord)) report("the record is left after the stop"), ++failures;
        // No main process: nothing to stop, and no failure.
        if (const auto none = runUnitStop(0); none != 0)
            report("the unit's stop with no main process ended with " + std::to_string(none.value_or(-1))), ++failures;
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        return failures == 0 ? 0 : 1;
    });
}

// A guard that took over waits, once it answers, for the one before it to
// end. However soon that one ended (before the new one looked: its parent
// is then another process), the new guard goes on at once: it runs, the next
// reload hands it over again, and the unit's stop ends it cleanly within its
// time. The new guard is held (SIGSTOP) from the moment it took over until
// the one before it has ended, so that it always finds it gone already.
TEST_P(ExecwardenFanotifySandbox, AGuardThatTookOverGoesOnAtOnceThoughTheOneBeforeEndedFirst) {
    runInSandbox(120s, [] {
        if (setting(kMemfdNoexec) == "2") writeFile(kMemfdNoexec, "0\n");
        const std::string original = setting(kMemfdNoexec);
        pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        for (int round = 1; round <= 3 && failures == 0; ++round) {
            const auto said = readFile(kGuardErrors).size();
            const auto begun = std::chrono::steady_clock::now();
            ::kill(guard, SIGUSR1);
            pid_t successor = 0;
            testing::waitUntil(
                [&] {
                    const auto text = readFile(kGuardErrors);
                    const auto at = text.find("handed over to pid ", said);
                    if (at == std::string::npos) return false;
                    successor = std::atoi(text.c_str() + at + 19);
                    if (successor > 0) ::kill(successor, SIGSTOP);
                    return successor > 0;
                },
                20s);
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
            if (successor <= 0) {
                report("round " + std::to_string(round) + ": no hand-over within 20 s of the reload: " +
                       readFile(kGuardErrors).substr(said));
                ++failures;
                break;
            }
            // The sandbox's first process, this one, is every orphan's parent.
            const auto ended = waitExit(guard, 10s);
            ::kill(successor, SIGCONT);
            if (ended != 0) {
                report("round " + std::to_string(round) + ": the guard before the hand-over ended with " +
                       std::to_string(ended.value_or(-1)));
                ++failures;
                if (!ended) ::kill(guard, SIGKILL), waitExit(guard, 10s);
            }
            guard = successor;
            const auto resumed = std::chrono::steady_clock::now();
            if (!testing::waitUntil(
                    [&] {
                        return readFile(kGuardErrors).find("Mirelane ES extension running", said) != std::string::npos;
                    },
                    20s)) {
                report("round " + std::to_string(round) + ": the guard that took over (after " +
                       std::to_string(waited.count()) + " ms) did not run on within 20 s of the end of the one before");
                ++failures;
            } else {
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
                if (took > 10s)
                    report("round " + std::to_string(round) + ": the guard that took over ran on " +
                               std::to_string(took.count()) + " ms after the end of the one before"),
                        ++failures;
            }
        }
        // Stopped by its unit at once: within the unit's stop's own limit, cleanly.
        const auto stop = runUnitStop(guard);
        if (stop != 0)
            report("the unit's stop ended with " + (stop ? std::to_string(*stop) : std::string("nothing")) + ": " +
                   readFile("/var/log/execwarden-stop-stderr.txt")),
                ++failures;
        if (const auto status = waitExit(guard, stop ? 0ms : 10s); status != 0) {
            report(status ? "the guard ended with " + std::to_string(*status)
                          : std::string("the guard still runs after the unit's stop"));
            ++failures;
            ::kill(guard, SIGKILL);
            waitExit(guard, 10s);
        }
        if (setting(kMemfdNoexec) != original)
            report("the memory-file setting is " + setting(kMemfdNoexec) + " after the stop, was " + original), ++failures;
        if (std::filesystem::exists(kRecord)) report("the record is left after the stop"), ++failures;
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        return failures == 0 ? 0 : 1;
    });
}

// Every launch it refuses is counted, for every user, however it was
// refused: es-state.json says so at the next beat (the heartbeat line and
// the daemon's view read the same counters).
TEST_P(ExecwardenFanotifySandbox, EveryRefusedLaunchIsCounted) {
    runInSandbox(90s, [] {
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        auto stamp = [] {
            const auto state = json::parse(readFile(kStateFile), nullptr, false);
            return state.is_object() ? state.value("ts", std::int64_t{0}) : std::int64_t{0};
        };
        const auto first = stamp();
        for (const uid_t uid : {kNobody, kNobody, kNobody, uid_t{0}, uid_t{0}})
            if (const auto status = launchAs(uid, kBlocked); status != kRefusedLaunch)
                report("the blocked program, for user " + std::to_string(uid) + ": " + std::to_string(status.value_or(-1))),
                    ++failures;
        // The loader's way round the launch: refused at its open of the program.
        const bool withLoader = ::access(kLoader, X_OK) == 0;
        const pid_t loader = withLoader ? ::fork() : -1;
        if (loader == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            char* argv[] = {const_cast<char*>(kLoader), const_cast<char*>(kBlocked), nullptr};
            char* envp[] = {nullptr};
            ::execve(kLoader, argv, envp);
            ::_exit(100 + errno);
        }
        // The loader ends with 127 when it cannot open the program.
        if (const auto status = withLoader ? waitExit(loader, 10s) : std::optional<int>(127); status != 127)
            report("the blocked program through the loader: " + std::to_string(status.value_or(-1))), ++failures;
        // The next beat (one each 30 s).
        const bool beat = testing::waitUntil([&] { return stamp() > first; }, 40s);
        if (!beat) report("no heartbeat came: " + readFile(kStateFile)), ++failures;
        const auto state = json::parse(readFile(kStateFile), nullptr, false);
        if (!state.is_object() || state.value("blocksTotal", -1) != (withLoader ? 6 : 5) ||
            state.value("lastBlockedPath", json(nullptr)) != json(kBlocked) || state.value("authExecTotal", -1) < 5)
            report("es-state.json says: " + readFile(kStateFile)), ++failures;
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
}

// A user's own FUSE filesystem: with the program running, user 65534 can
// neither mount a squashfs image of theirs through Debian's setuid
// fusermount3 and run the blocked program from it (refused at the mount or
// at the launch), while root's own FUSE mount is marked as it appears.
// Without the program the same steps run the blocked program, so the route
// is real.
TEST_P(ExecwardenFanotifySandbox, AUsersFuseMountRunsNoBlockedProgram) {
    const auto tools = fuseTools();
    if (!tools) GTEST_SKIP() << tools.error();
    const DevFuseOpenToAll devFuse;
    if (!devFuse.open()) GTEST_SKIP() << "no /dev/fuse here";
    const auto image = place.path() / "game.sqfs";
    const auto content = place.path() / "image";
    std::filesystem::create_directories(content);
    std::filesystem::copy_file(EXEC_FIXTURE_BINARY, content / "Game");
    const std::string make = "'" + tools->at("mksquashfs").string() + "' '" + content.string() + "' '" + image.string() +
                             "' -quiet -noappend -all-root >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    plan.files = sandboxFiles({{tools->at("fusermount3"), kFusermount},
                               {tools->at("squashfuse"), kSquashfuse},
                               {image, kGameImage}});
    const bool container = GetParam();
    runInSandbox(90s, [container] {
        constexpr const char* kMine = "/home/nobody/mnt";
        constexpr const char* kGame = "/home/nobody/mnt/Game";
        if (!prepareUsersFuse(kMine)) return 1;
        std::filesystem::create_directories("/media/root-fuse");
        auto mountAsUser = [&] { return runAs(kNobody, kSquashfuse, {kGameImage, kMine}); };
        auto unmount = [](const char* point) {
            for (int i = 0; i < 100 && ::umount2(point, 0) != 0; ++i) std::this_thread::sleep_for(20ms);
        };
        // Without the program: the user's mount runs the blocked program.
        if (const auto mounted = mountAsUser(); mounted != 0) {
            report("without the program, user 65534 cannot mount a squashfs image through fusermount3 (" +
                   std::to_string(mounted.value_or(-1)) + ")");
            return 77;
        }
        if (const auto status = launchAs(kNobody, kGame); status != 0) {
            report("without the program, the blocked program in the user's mount gave " + std::to_string(status.value_or(-1)));
            return 1;
        }
        unmount(kMine);
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        const auto mounted = mountAsUser();
        if (mounted == 0) {
            if (const auto status = launchAs(kNobody, kGame); status != kRefusedLaunch)
                report("the blocked program in the user's own FUSE mount gave " + std::to_string(status.value_or(-1))),
                    ++failures;
            unmount(kMine);
        }
        // fusermount3 under another name is the same file or the same
        // content, and a new version put in its place (an upgrade) is the
        // file behind its path: refused to the user each time, never to root.
        std::error_code ignored;
        std::filesystem::create_hard_link(kFusermount, "/bin/fm-link", ignored);
        std::filesystem::copy_file(kFusermount, "/usr/fm-copy", ignored);
        ::chmod("/usr/fm-copy", 04755);
        for (const char* other : {"/bin/fm-link", "/usr/fm-copy"})
            if (const auto status = runAs(kNobody, other, {"-V"}); status != kRefusedLaunch)
                report(std::string(other) + ", for user 65534: " + std::to_string(status.value_or(-1))), ++failures;
        if (const auto status = runAs(0, kFusermount, {"-V"}); status != 0)
            report("fusermount3, for root: " + std::to_string(status.value_or(-1))), ++failures;
        writeFile("/bin/fusermount3.new", "#!/bin/sh\n# a new version\nexit 0\n", 0755);
        ::chmod("/bin/fusermount3.new", 04755);
        std::filesystem::rename("/bin/fusermount3", "/bin/fusermount3.old", ignored);
        std::filesystem::rename("/bin/fusermount3.new", kFusermount, ignored);
        if (const auto status = runAs(kNobody, kFusermount, {}); status != kRefusedLaunch)
            report("a new fusermount3, for user 65534: " + std::to_string(status.value_or(-1))), ++failures;
        if (const auto status = runAs(0, kFusermount, {}); status != 0)
            report("a new fusermount3, for root: " + std::to_string(status.value_or(-1))), ++failures;
        std::filesystem::rename("/bin/fusermount3.old", kFusermount, ignored);
        // Root's own FUSE mount (as udisks makes them) is marked as it appears.
        const auto begun = std::chrono::steady_clock::now();
        if (const auto status = runAs(0, kSquashfuse, {kGameImage, "/media/root-fuse"}); status != 0) {
            report("root cannot mount its own FUSE filesystem: " + std::to_string(status.value_or(-1))), ++failures;
        } else {
            if (!testing::waitUntil([&] { return guardMarks(guard, "/media/root-fuse", container); }, 2s))
                report("root's own FUSE mount is not marked"), ++failures;
            else
                report("root's FUSE mount marked " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begun).count()) +
                       " ms after squashfuse began");
            unmount("/media/root-fuse");
        }
        // And root's tmpfs (a loop image udisks mounts appears the same way):
        // how long from the mount to its mark, said for the docs.
        // Each kept mounted until all are measured: a filesystem's number
        // and a mount's id are given again once free, and the mark of the
        // one before may still be listed for a moment.
        std::vector<double> took;
        std::vector<std::string> points;
        for (int i = 0; i < 20; ++i) {
            points.push_back("/media/root-tmpfs-" + std::to_string(i));
            std::filesystem::create_directories(points.back());
            if (::mount("stick", points.back().c_str(), "tmpfs", 0, "size=1m") != 0) break;
            const auto mounted = std::chrono::steady_clock::now();
            while (!guardMarks(guard, points.back(), container) && std::chrono::steady_clock::now() - mounted < 2s)
                std::this_thread::sleep_for(100us);
            const auto marked = std::chrono::steady_clock::now();
            if (marked - mounted >= 2s) report("root's tmpfs is not marked"), ++failures;
            took.push_back(std::chrono::duration<double, std::milli>(marked - mounted).count());
        }
        for (const auto& point : points) ::umount2(point.c_str(), 0);
        if (!took.empty()) {
            std::ranges::sort(took);
            report("root's tmpfs marked " + std::to_string(took[took.size() / 2]) + " ms (median), " +
                   std::to_string(took.back()) + " ms (longest) after its mount, " + std::to_string(took.size()) +
                   " mounts");
        }
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
    std::cout << lastSaid;
}

// A user's FUSE filesystem whose server never answers anyone's open but its
// user's (mounted with allow_other, as user_allow_other in fuse.conf lets a
// user do), there at the start: app blocking says it is degraded, and while
// that user's processes open its file, more of them than the program has
// deciders, another user's launch is judged within the deadline and the
// program stops within a second.
TEST_P(ExecwardenFanotifySandbox, AUsersFuseServerThatNeverAnswersHoldsNobody) {
    runInSandbox(90s, [] {
        constexpr const char* kStalled = "/media/stalled";
        std::filesystem::create_directories(kStalled);
        const int server = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (server < 0) {
            report(std::string("cannot open /dev/fuse: ") + std::strerror(errno));
            return 77;
        }
        const std::string options = "fd=" + std::to_string(server) +
                                    ",rootmode=40755,user_id=65534,group_id=65534,allow_other";
        if (::mount("stalled", kStalled, "fuse.stalled", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            report(std::string("cannot mount a FUSE filesystem: ") + std::strerror(errno));
            return 77;
        }
        // The user's own copy of the blocked program, served from there
        // (read before the program starts: it refuses reads of its content).
        const std::string program = readFile(kBlocked);
        const pid_t serving = ::fork();
        if (serving == 0) serveItsUserOnly(server, program);
        // With tamper protection on, an open of the product's files makes
        // the program look at who opens them.
        writeFile(kPolicy, R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true})");
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) {
            ::close(server);
            return 1;
        }
        int failures = 0;
        std::istringstream errors(readFile(kGuardErrors));
        bool said = false;
        for (std::string line; std::getline(errors, line);)
            said = said || (line.find("app blocking is degraded on this system, not guarded: ") != std::string::npos &&
                            line.find("user filesystems") != std::string::npos);
        if (!said) report("the start line does not say so: " + readFile(kGuardErrors)), ++failures;
        const auto state = json::parse(readFile(kStateFile), nullptr, false);
        const auto degraded = state.is_object() ? state.value("appBlockingDegraded", json::array()) : json::array();
        if (std::ranges::find(degraded, json("user filesystems")) == degraded.end())
            report("es-state.json does not say so: " + readFile(kStateFile)), ++failures;
        // More openers than the program has deciders (programs of their own,
        // holding no copy of the server's descriptor, which would keep it up
        // for ever): half open the file there, half run the program from
        // there, which opens the product's policy.
        std::vector<pid_t> openers;
        const std::string served = std::string(kStalled) + "/program";
        for (int i = 0; i < 80; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
                if (i % 2 == 0) ::execl("/bin/sh", "sh", "-c", ": <\"$1\"/file", "sh", kStalled, nullptr);
                else ::execl(served.c_str(), served.c_str(), "open", kPolicy, "r", nullptr);
                ::_exit(100 + errno);
            }
            if (pid > 0) openers.push_back(pid);
        }
        std::this_thread::sleep_for(500ms);
        for (const auto& [program, wanted] : {std::pair{kAllowed, 0}, std::pair{kBlocked, kRefusedLaunch}}) {
            const auto begun = std::chrono::steady_clock::now();
            const auto status = launchAs(kNobody - 1, program);
            const auto took = std::chrono::steady_clock::now() - begun;
            if (status != wanted || took > 5s)
                report(std::string("another user's launch of ") + program + " gave " +
                       std::to_string(status.value_or(-1)) + " after " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms"),
                    ++failures;
        }
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) ++failures;
        // The server goes: every opener still waiting on it fails.
        ::kill(serving, SIGKILL);
        waitExit(serving, 10s);
        ::close(server);
        for (const pid_t pid : openers) ::kill(pid, SIGKILL);
        for (const pid_t pid : openers) waitExit(pid, 10s);
        ::umount2(kStalled, MNT_DETACH);
        return failures == 0 ? 0 : 1;
    });
}

// A program its user holds open for writing while it is judged may be
// changed while it is read and closed before the answer (the kernel
// refuses a launch only while a writer stays): user 65534's own copy of an
// allowed program, held open for writing, is refused to them at the launch
// (EPERM, not the kernel's ETXTBSY) and at the loader's open, and runs for
// root through the loader; once the writer is closed it runs for them again.
TEST_P(ExecwardenFanotifySandbox, AProgramHeldOpenForWritingRunsForNoUser) {
    runInSandbox(60s, [] {
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        const char* mine = "/tmp/u/mine";
        std::filesystem::create_directories("/tmp/u");
        std::filesystem::copy_file(kAllowed, mine);
        if (::chown("/tmp/u", kNobody, kNobody) != 0 || ::chown(mine, kNobody, kNobody) != 0 || ::chmod(mine, 0755) != 0)
            return 1;
        // The user's writer, kept open by a process of theirs.
        int held[2];
        if (::pipe2(held, O_CLOEXEC) != 0) return 1;
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::close(held[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            const int fd = ::open(mine, O_RDWR | O_CLOEXEC);
            char byte = 0;
            (void)::read(held[0], &byte, 1);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        ::close(held[0]);
        const bool open = testing::waitUntil([&] {
            const auto fds = "/proc/" + std::to_string(writer) + "/fd";
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
                std::error_code ignored;
                if (std::filesystem::read_symlink(entry.path(), ignored) == mine) return true;
            }
            return false;
        }, 5s);
        if (!open) report("the writer did not open the program"), ++failures;
        if (const auto status = launchAs(kNobody, mine); status != kRefusedLaunch)
            report("its launch by the user while written: " + std::to_string(status.value_or(-1))), ++failures;
        // The loader ends with 127 when it cannot open the program.
        if (const auto status = runAs(kNobody, kLoader, {mine}); status != 127)
            report("the loader's run of it for the user while written: " + std::to_string(status.value_or(-1))),
                ++failures;
        if (const auto status = runAs(0, kLoader, {mine}); status != 0)
            report("the loader's run of it for root while written: " + std::to_string(status.value_or(-1))), ++failures;
        ::close(held[1]);
        waitExit(writer, 10s);
        if (const auto status = launchAs(kNobody, mine); status != 0)
            report("its launch by the user once closed: " + std::to_string(status.value_or(-1))), ++failures;
        if (const auto status = runAs(kNobody, kLoader, {mine}); status != 0)
            report("the loader's run of it for the user once closed: " + std::to_string(status.value_or(-1))), ++failures;
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) return 1;
        return failures == 0 ? 0 : 1;
    });
}

// Attaches `image` to the loop device numbered `n` (read-only); false when
// it cannot.
bool attachLoop(int n, const char* image) {
    const int device = ::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
    const int file = ::open(image, O_RDONLY | O_CLOEXEC);
    const bool ok = device >= 0 && file >= 0 && ::ioctl(device, LOOP_SET_FD, file) == 0;
    if (file >= 0) ::close(file);
    if (device >= 0) ::close(device);
    return ok;
}

void detachLoop(int n) {
    const int device = ::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
    if (device < 0) return;
    // Busy for a moment after an unmount.
    for (int i = 0; i < 100 && ::ioctl(device, LOOP_CLR_FD, 0) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(20ms);
    ::close(device);
}

// Two filesystem images that give a file the same device, inode, size and
// times, with other content (a stick or a loop image, as root or udisks
// mounts them for a desktop user): once the first is unmounted and the
// second is mounted from the same device, its program is judged by what it
// holds, not by what the first one held.
TEST_P(ExecwardenFanotifySandbox, AnotherImageMountedFromTheSameDeviceIsJudgedByItsOwnContent) {
    const auto tools = fuseTools();
    if (!tools) GTEST_SKIP() << tools.error();
    // The first image's program: the blocked one with its last byte changed
    // (the same size; nobody blocks it).
    std::string blocked = readFile(EXEC_FIXTURE_BINARY);
    ASSERT_FALSE(blocked.empty());
    std::string other = blocked;
    other.back() = static_cast<char>(other.back() ^ 1);
    for (const auto& [name, content] : {std::pair{"A", other}, std::pair{"B", blocked}}) {
        const auto folder = place.path() / (std::string("content-") + name);
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(writeFile(folder / "Game", content, 0755));
        const std::string make = "'" + tools->at("mksquashfs").string() + "' '" + folder.string() + "' '" +
                                 (place.path() / (std::string(name) + ".sqfs")).string() +
                                 "' -quiet -noappend -all-root -all-time 1600000000 -mkfs-time 1600000000 >/dev/null 2>&1";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
    }
    plan.files = sandboxFiles({{place.path() / "A.sqfs", "/var/tmp/A.sqfs"}, {place.path() / "B.sqfs", "/var/tmp/B.sqfs"}});
    const bool container = GetParam();
    runInSandbox(60s, [container] {
        constexpr const char* kStick = "/media/stick";
        constexpr const char* kGame = "/media/stick/Game";
        std::filesystem::create_directories(kStick);
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int n = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
        if (control >= 0) ::close(control);
        if (n < 0) {
            report("no loop device here");
            return 77;
        }
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        std::optional<std::uint64_t> device;
        auto mountImage = [&](const char* image) {
            // The device lets its former image go a moment after the unmount.
            bool attached = false;
            for (int i = 0; i < 100 && !(attached = attachLoop(n, image)); ++i) std::this_thread::sleep_for(20ms);
            if (!attached) return report(std::string("cannot attach ") + image + ": " + std::strerror(errno)), false;
            if (::mount(("/dev/loop" + std::to_string(n)).c_str(), kStick, "squashfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                        nullptr) != 0) {
                report(std::string("cannot mount ") + image + ": " + std::strerror(errno));
                detachLoop(n);
                return false;
            }
            struct stat st {};
            ::stat(kGame, &st);
            if (device && *device != st.st_dev) report("the second image came on another device");
            device = st.st_dev;
            if (!testing::waitUntil([&] { return guardMarks(guard, kStick, container); }, 2s))
                return report("the image's filesystem is not marked"), false;
            return true;
        };
        if (!mountImage("/var/tmp/A.sqfs")) return 1;
        // Judged and let through: its digest is kept.
        if (const auto status = launchAs(kNobody, kGame); status == kRefusedLaunch)
            report("the first image's program, which nobody blocks, was refused"), ++failures;
        // The program lets go of the launch's files at its next tick.
        auto unmount = [&] {
            for (int i = 0; i < 100 && ::umount2(kStick, 0) != 0; ++i) std::this_thread::sleep_for(20ms);
        };
        unmount();
        detachLoop(n);
        if (!mountImage("/var/tmp/B.sqfs")) return 1;
        if (const auto status = launchAs(kNobody, kGame); status != kRefusedLaunch)
            report("the blocked program on the second image gave " + std::to_string(status.value_or(-1))), ++failures;
        unmount();
        detachLoop(n);
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) ++failures;
        return failures == 0 ? 0 : 1;
    });
}

// Root's files as large as the bound, as many as a user likes (as an image
// the user made and root mounted for them holds them), opened by that user
// from many processes at once: reading them counts against the user's share,
// so another user's launch goes through meanwhile, and a stop in the middle
// of the reading ends within a second.
TEST_P(ExecwardenFanotifySandbox, ARootsLargeFilesOpenedByAUserHoldNeitherAnotherUsersLaunchNorTheStop) {
    runInSandbox(120s, [] {
        constexpr int kFiles = 100;
        std::filesystem::create_directories("/media/stick");
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "/media/stick/f" + std::to_string(i);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "\x7f" "ELF", 4) != 4 || ::ftruncate(fd, off_t{512} << 20) != 0)
                return report("cannot make " + path), 1;
            // Aged stamps: each is read once and its digest kept.
            timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
            ::futimens(fd, times);
            ::close(fd);
        }
        // Until the change times set now have aged too.
        std::this_thread::sleep_for(300ms);
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        std::vector<pid_t> openers;
        for (int i = 0; i < kFiles; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
                const int fd = ::open(("/media/stick/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
                ::_exit(fd >= 0 ? 0 : 1);
            }
            openers.push_back(pid);
        }
        std::this_thread::sleep_for(200ms);
        // Only the failure this guards against is timed: a launch that waited
        // for the watchdog (3 s, then refused).
        const auto begun = std::chrono::steady_clock::now();
        const auto status = launchAs(kNobody - 1, kAllowed);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        if (status != 0 || took >= 3000ms)
            report("another user's launch gave " + std::to_string(status.value_or(-1)) + " after " +
                   std::to_string(took.count()) + " ms"), ++failures;
        if (!stopGuard(guard)) ++failures;
        for (const pid_t pid : openers) waitExit(pid, 20s);
        return failures == 0 ? 0 : 1;
    });
}

// One user's line of distinct files waiting for their turn to be read is
// theirs alone: with it full (far more of root's large files opened at once
// than the user's share and line together, each read in full), another
// user's launch and root's go through within their usual time, and the stop
// ends.
TEST_P(ExecwardenFanotifySandbox, AUsersFullLineOfFilesToReadDelaysNeitherAnotherUsersLaunchNorRoots) {
    runInSandbox(120s, [] {
        // The user's share (16), their line (256), and more.
        constexpr int kFiles = 16 + 256 + 48;
        std::filesystem::create_directories("/media/disk");
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "/media/disk/f" + std::to_string(i);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "\x7f" "ELF", 4) != 4 || ::ftruncate(fd, off_t{512} << 20) != 0)
                return report("cannot make " + path), 1;
            timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
            ::futimens(fd, times);
            ::close(fd);
        }
        std::this_thread::sleep_for(300ms);
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) return report("no pipe"), 1;
        std::vector<pid_t> openers;
        for (int i = 0; i < kFiles; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
                char byte = 0;
                (void)::read(gate[0], &byte, 1);
                const int fd = ::open(("/media/disk/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
                ::_exit(fd >= 0 ? 0 : 1);
            }
            if (pid > 0) openers.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        std::this_thread::sleep_for(300ms);
        // The failure this guards against: a launch that waited for the
        // watchdog (3 s, then refused for a user, allowed for root), which
        // says so in the guard's log. Its time alone is no sign: on a loaded
        // machine the fork and the exec themselves can take seconds.
        for (const uid_t uid : {kNobody - 1, uid_t{0}}) {
            const auto begun = std::chrono::steady_clock::now();
            const auto status = launchAs(uid, kAllowed);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
            if (status != 0 || took >= 20s)
                report("the launch of user " + std::to_string(uid) + " gave " + std::to_string(status.value_or(-1)) +
                       " after " + std::to_string(took.count()) + " ms"), ++failures;
        }
        std::istringstream said(readFile(kGuardErrors));
        for (std::string line; std::getline(said, line);)
            if (line.find("no decision on ") != std::string::npos && line.find("/media/disk/f") == std::string::npos)
                report("a launch waited for the watchdog: " + line), ++failures;
        if (!stopGuard(guard)) ++failures;
        for (const pid_t pid : openers) waitExit(pid, 20s);
        return failures == 0 ? 0 : 1;
    });
}

// Launches `path` as `uid` from `count` processes let go at once; runs
// `meanwhile` as they go. How many were refused; -1 (reported) when one
// failed otherwise or did not end.
int refusedOfLaunchesAtOnce(uid_t uid, const char* path, int count, const std::function<void()>& meanwhile) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
    std::vector<pid_t> launchers;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
            char byte = 0;
            (void)::read(gate[0], &byte, 1);
            char* argv[] = {const_cast<char*>(path), nullptr};
            char* envp[] = {nullptr};
            ::execve(path, argv, envp);
            ::_exit(100 + errno);
        }
        if (pid > 0) launchers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    meanwhile();
    int refused = 0;
    bool failed = false;
    for (const pid_t pid : launchers) {
        const auto status = waitExit(pid, 30s);
        if (status == kRefusedLaunch) ++refused;
        else if (status != 0) report("a launch gave " + std::to_string(status.value_or(-1))), failed = true;
    }
    return failed ? -1 : refused;
}

// Many launches at once of one large program by one user (a build running
// its compiler), its digest not kept yet: each waits for the one reading of
// the program, and none is refused, 32 or 64 at once; another user's launch
// meanwhile goes through within the deadline. A filesystem mounted and
// unmounted beside it leaves the program's digest kept: launches after that
// are not refused either.
TEST_P(ExecwardenFanotifySandbox, ManyLaunchesAtOnceOfOneLargeProgramAreNeverRefused) {
    runInSandbox(120s, [] {
        // /bin/true with zeros after it up to 145 MB (the loader maps only
        // what its headers name): read in full for its digest.
        std::filesystem::create_directories("/opt");
        for (const char* path : {"/opt/cc-a", "/opt/cc-b"}) {
            std::error_code error;
            std::filesystem::copy_file(kAllowed, path, error);
            if (error || ::truncate(path, off_t{145} << 20) != 0 || ::chmod(path, 0755) != 0)
                return report(std::string("cannot make ") + path), 1;
        }
        // Until their stamps have aged: their digests are then kept.
        std::this_thread::sleep_for(300ms);
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        auto other = [&] {
            const auto begun = std::chrono::steady_clock::now();
            const auto status = launchAs(kNobody - 1, kAllowed);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
            report("another user's launch meanwhile took " + std::to_string(took.count()) + " ms");
            // Only the failure this guards against is timed: a launch that
            // waited for the watchdog (3 s, then refused); the machine may be
            // busy with the other user's 64 processes and more.
            if (status != 0 || took >= 3000ms)
                report("another user's launch gave " + std::to_string(status.value_or(-1))), ++failures;
        };
        auto burst = [&](const char* path, int count, const char* when) {
            const int refused = refusedOfLaunchesAtOnce(kNobody, path, count, other);
            if (refused != 0)
                report(std::to_string(refused) + " of " + std::to_string(count) + " launches at once of " + path + " " +
                       when + " were refused"), ++failures;
        };
        burst("/opt/cc-a", 32, "right after the start");
        burst("/opt/cc-b", 64, "right after the start");
        std::filesystem::create_directories("/media/t");
        if (::mount("t", "/media/t", "tmpfs", 0, "size=1m") != 0) return report("cannot mount a tmpfs"), 1;
        // The program marks it (and reads the mount table) at its next look.
        std::this_thread::sleep_for(300ms);
        burst("/opt/cc-a", 32, "after a mount");
        ::umount2("/media/t", 0);
        std::this_thread::sleep_for(300ms);
        burst("/opt/cc-b", 64, "after an unmount");
        if (failures > 0) report("the program said: " + readFile(kGuardErrors));
        if (!stopGuard(guard)) ++failures;
        return failures == 0 ? 0 : 1;
    });
    // The other user's times, for whoever looks.
    std::cout << lastSaid;
}

// By `uid`, one process for each file in `paths`, all at once: each either
// launches its file or opens it for reading. How many were refused (EPERM);
// -1 when one failed otherwise (reported).
int refusedOfEachAtOnce(uid_t uid, const std::vector<std::string>& paths, bool launch) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
    std::vector<pid_t> children;
    for (const auto& path : paths) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
            char byte = 0;
            (void)::read(gate[0], &byte, 1);
            if (launch) {
                char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
                char* envp[] = {nullptr};
                ::execve(path.c_str(), argv, envp);
                ::_exit(100 + errno);
            }
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(100 + errno);
            ::_exit(::read(fd, &byte, 1) == 1 ? 0 : 98);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int refused = 0;
    bool failed = false;
    for (const pid_t pid : children) {
        const auto status = waitExit(pid, 60s);
        if (status == kRefusedLaunch) ++refused;
        else if (status != 0) report("a child gave " + std::to_string(status.value_or(-1))), failed = true;
    }
    return failed ? -1 : refused;
}

// What a child's ordinary use does with many distinct large programs of
// theirs at once, none of them blocked and none read before: a test suite
// just built and run in parallel (`make -j32 check`, `ctest -j32`) launches
// each; a desktop session starting, or a file manager or backup tool going
// through a folder of programs, opens each (a shared library, an
// executable) for reading. Nothing of it may be refused, however long the
// readings take together.
TEST_P(ExecwardenFanotifySandbox, ManyDistinctLargeProgramsLaunchedOrOpenedAtOnceAreNeverRefused) {
    runInSandbox(240s, [] {
        struct Case {
            const char* what;
            bool launch;
        };
        const Case cases[] = {{"launched", true}, {"opened for reading", false}};
        // For each case its own programs: /bin/true, bytes of their own
        // after it, zeros up to 16 MB (sparse: they cost the sandbox
        // nothing), each read in full for its digest: long enough that the
        // 32 asks come while the user's first readings go on, so that past
        // the user's share they wait in line. Each waits within its own
        // deadline (the watchdog's 3 s), so all 32 readings together must
        // fit in it: 32 of 145 MB (4.6 GB) did on a quiet machine, not at
        // a load of 50 on 8 cores (7 to 13 refused at the deadline).
        std::vector<std::vector<std::string>> programs(std::size(cases));
        for (std::size_t c = 0; c < std::size(cases); ++c) {
            const auto folder = "/opt/suite-" + std::to_string(c);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < 32; ++i) {
                const std::string path = folder + "/test-" + std::to_string(i);
                std::error_code error;
                std::filesystem::copy_file(kAllowed, path, error);
                const std::string mark = std::to_string(c) + ":" + std::to_string(i);
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                const bool marked = fd >= 0 && ::write(fd, mark.data(), mark.size()) == static_cast<ssize_t>(mark.size());
                if (fd >= 0) ::close(fd);
                if (error || !marked || ::truncate(path.c_str(), off_t{16} << 20) != 0 ||
                    ::chmod(path.c_str(), 0755) != 0)
                    return report("cannot make " + path), 1;
                programs[c].push_back(path);
            }
        }
        // Until their stamps have aged: their digests may then be kept.
        std::this_thread::sleep_for(300ms);
        const pid_t guard = startGuard();
        if (!guardRunning(guard)) return 1;
        int failures = 0;
        for (std::size_t c = 0; c < std::size(cases); ++c) {
            const int refused = refusedOfEachAtOnce(kNobody, programs[c], cases[c].launch);
            if (refused != 0) {
                report(std::to_string(refused) + " of " + std::to_string(programs[c].size()) +
                       " distinct allowed programs " + cases[c].what + " at once were refused");
                ++failures;
            }
        }
        if (!stopGuard(guard)) ++failures;
        return failures == 0 ? 0 : 1;
    });
}

INSTANTIATE_TEST_SUITE_P(OnTheHostAndInAContainer, ExecwardenFanotifySandbox, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("InAContainer") : std::string("OnTheHost");
                         });

#endif

}  // namespace
}  // namespace mirelane
