#pragma once

// A small world for daemon-state tests: a temporary root with the system
// folders, a fake clock, protections, health and operation log of their own, a
// scripted process runner (for the account-name lookup) and the captured
// system log.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "MirelanePlatform/sim/SimUserDirectory.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"
#include "support/FakeClock.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

// Answers every request with one scripted result and records the argv.
class ScriptedProcessRunner : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(request.argv);
        if (!launches_) return std::unexpected(SysError{ENOENT, "spawn " + request.argv.front()});
        return result_;
    }
    void answer(int exitStatus, std::string out) {
        std::lock_guard lock(mutex_);
        result_ = ProcessResult{};
        result_.exitStatus = exitStatus;
        result_.standardOutput = std::move(out);
        launches_ = true;
    }
    void failToLaunch() {
        std::lock_guard lock(mutex_);
        launches_ = false;
    }
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    ProcessResult result_;
    bool launches_ = false;
    std::vector<std::vector<std::string>> calls_;
};

// Captures the system log for the life of the object; picks the state's lines.
class LogCapture : public SystemLogCapture {
public:
    // The state's lines ("local.mirelane.daemon" / "state") at `level` that
    // contain `text`.
    std::vector<std::string> stateLines(LogLevel level, const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.subsystem == "local.mirelane.daemon" && r.category == "state" && r.level == level &&
                r.message.find(text) != std::string::npos)
                out.push_back(r.message);
        return out;
    }
    bool has(LogLevel level, const std::string& text) const { return !stateLines(level, text).empty(); }
};

struct StateWorld {
    TempRoot root;
    FakeClock clock;
    SystemProtections protections{clock};
    DaemonHealth health{clock};
    std::unique_ptr<OpLog> opLog;
    ScriptedProcessRunner runner;
    LogCapture log;
    SimNotifyCenter notify;
    // The app-group containers under the root; a test may set none first.
    AppGroup appGroup = AppGroup::standard();
    // The running processes a test gives; none: simProcesses.
    AppProcesses* processes = nullptr;
    std::shared_ptr<TabCloser> tabCloser;
    std::function<std::optional<OpenTabsLoader::DetailedSnapshot>()> loadDetailedTabs;
    std::chrono::milliseconds wallClockRecheck{std::chrono::seconds(60)};
    // The screen (at the login window until a test logs someone in) and the
    // machine's model.
    SimConsoleSession console;
    SimHardwareInfo hardware;
    // The sandbox's account database (<root>/etc/passwd); the state uses it
    // only when a test sets useSimUsers before start(), else the C library's.
    SimUserDirectory users;
    bool useSimUsers = false;
    // The processes the state sees unless a test gives others (recorded,
    // never signalled; nothing runs until a test says so), and the apps the
    // lockdown opens.
    SimAppProcesses simProcesses;
    SimServiceManager services;

    StateWorld() {
        root.makeSystemFolders();
        opLog = std::make_unique<OpLog>(clock);
        runner.failToLaunch();
    }

    std::unique_ptr<DaemonState> start() {
        DaemonState::Environment env;
        env.clock = &clock;
        env.processRunner = &runner;
        env.systemProtections = &protections;
        env.health = &health;
        env.opLog = opLog.get();
        env.notifyCenter = &notify;
        env.appGroup = &appGroup;
        env.appProcesses = processes ? processes : &simProcesses;
        env.tabCloser = tabCloser;
        env.loadDetailedTabs = loadDetailedTabs;
        env.wallClockRecheck = wallClockRecheck;
        env.console = &console;
        env.hardware = &hardware;
        env.users = useSimUsers ? &users : nullptr;
        env.serviceManager = &services;
        return std::make_unique<DaemonState>(env);
    }

    // A user of the sandbox's account database.
    static void addUser(const std::string& name, unsigned uid) {
        const auto passwd = SimUserDirectory::databasePath();
        std::filesystem::create_directories(passwd.parent_path());
        std::ofstream(passwd, std::ios::app) << name << ":*:" << uid << ":20:" << name << ":/Users/" << name
                                             << ":/bin/zsh\n";
    }

    static std::filesystem::path statePath() { return DaemonState::stateFilePath(); }
    static std::filesystem::path coordinationPath() { return DaemonState::coordinationFilePath(); }

    static void write(const std::filesystem::path& p, const std::string& content) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    static std::string contents(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static unsigned mode(const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
    }
    // The files in the support folder whose names start with `prefix`.
    static std::vector<std::filesystem::path> filesStartingWith(const std::string& prefix) {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(DaemonState::stateFilePath().parent_path()))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        return out;
    }
};

}  // namespace mirelane::testing
