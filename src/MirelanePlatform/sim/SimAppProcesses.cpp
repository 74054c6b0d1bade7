#include "MirelanePlatform/sim/SimAppProcesses.h"

#include <csignal>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

nlohmann::json script() {
    const auto text = simcontrol::readScript(SimAppProcesses::kFacility);
    if (!text) return nullptr;
    auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) {
        simcontrol::appendLog(SimAppProcesses::kFacility, "script is not a JSON object; ignored");
        return nullptr;
    }
    return std::move(*parsed);
}

// The scripted pids of `key` in the table `member`; positive 32-bit numbers only.
std::vector<pid_t> scriptedPids(const nlohmann::json& s, const char* member, const std::string& key) {
    std::vector<pid_t> out;
    if (!s.is_object()) return out;
    const auto table = s.find(member);
    if (table == s.end() || !table->is_object()) return out;
    const auto list = table->find(key);
    if (list == table->end() || !list->is_array()) return out;
    for (const auto& item : *list)
        if (item.is_number_integer()) {
            const auto value = item.get<std::int64_t>();
            if (value > 0 && value <= INT32_MAX) out.push_back(static_cast<pid_t>(value));
        }
    return out;
}

class SimProcessHandle final : public ProcessHandle {
public:
    SimProcessHandle(SimAppProcesses& sim, pid_t pid) : sim_(sim), pid_(pid) {}
    pid_t pid() const override { return pid_; }
    bool isAlive() override { return sim_.isAlive(pid_); }
    bool signal(int signalNumber) override { return sim_.deliver(pid_, signalNumber); }

private:
    SimAppProcesses& sim_;
    pid_t pid_;
};

}  // namespace

std::vector<pid_t> SimAppProcesses::pidsForBundleId(const std::string& bundleId) {
    std::vector<pid_t> pids = scriptedPids(script(), "apps", bundleId);
    std::lock_guard lock(mutex_);
    if (auto it = apps_.find(bundleId); it != apps_.end()) pids.insert(pids.end(), it->second.begin(), it->second.end());
    std::erase_if(pids, [&](pid_t p) { return ended_.contains(p); });
    std::ranges::sort(pids);
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

bool SimAppProcesses::anyCommandLineContains(const std::string& text) {
    if (text.empty()) return false;
    std::vector<std::string> lines;
    const auto s = script();
    if (s.is_object())
        if (const auto list = s.find("commandLines"); list != s.end() && list->is_array())
            for (const auto& item : *list)
                if (item.is_string()) lines.push_back(item.get<std::string>());
    std::lock_guard lock(mutex_);
    lines.insert(lines.end(), commandLines_.begin(), commandLines_.end());
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::optional<pid_t> SimAppProcesses::firstPidNamed(const std::string& name) {
    std::vector<pid_t> pids = scriptedPids(script(), "named", name);
    std::lock_guard lock(mutex_);
    if (auto it = named_.find(name); it != named_.end()) pids.insert(pids.end(), it->second.begin(), it->second.end());
    for (pid_t p : pids)
        if (!ended_.contains(p)) return p;
    return std::nullopt;
}

std::optional<Date> SimAppProcesses::startTime(pid_t pid) {
    const auto s = script();
    if (s.is_object())
        if (const auto table = s.find("startTimes"); table != s.end() && table->is_object())
            if (const auto entry = table->find(std::to_string(pid)); entry != table->end() && entry->is_number())
                return fromUnixSeconds(entry->get<double>());
    std::lock_guard lock(mutex_);
    if (ended_.contains(pid)) return std::nullopt;
    if (auto it = startTimes_.find(pid); it != startTimes_.end()) return it->second;
    return std::nullopt;
}

std::vector<AppProcesses::ProcessInfo> SimAppProcesses::list() {
    std::lock_guard lock(mutex_);
    std::vector<ProcessInfo> alive;
    for (const auto& p : listing_)
        if (!ended_.contains(p.pid)) alive.push_back(p);
    return alive;
}

std::optional<std::int64_t> SimAppProcesses::bootTime() {
    const auto s = script();
    if (s.is_object())
        if (const auto boot = s.find("bootTime"); boot != s.end() && boot->is_number_integer())
            return boot->get<std::int64_t>();
    std::lock_guard lock(mutex_);
    return bootTime_;
}

void SimAppProcesses::setProcesses(std::vector<ProcessInfo> processes) {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes) {
        ended_.erase(p.pid);
        if (p.startTime) startTimes_[p.pid] = *p.startTime;
    }
    listing_ = std::move(processes);
}

void SimAppProcesses::setBootTime(std::optional<std::int64_t> seconds) {
    std::lock_guard lock(mutex_);
    bootTime_ = seconds;
}

std::unique_ptr<ProcessHandle> SimAppProcesses::open(pid_t pid) {
    if (!isSignallable(pid) || !isAlive(pid)) return nullptr;
    return std::make_unique<SimProcessHandle>(*this, pid);
}

void SimAppProcesses::setApp(const std::string& bundleId, std::vector<pid_t> pids) {
    std::lock_guard lock(mutex_);
    for (pid_t p : pids) ended_.erase(p);
    apps_[bundleId] = std::move(pids);
}

void SimAppProcesses::setNamed(const std::string& name, std::vector<pid_t> pids) {
    std::lock_guard lock(mutex_);
    for (pid_t p : pids) ended_.erase(p);
    named_[name] = std::move(pids);
}

void SimAppProcesses::addCommandLine(std::string commandLine) {
    std::lock_guard lock(mutex_);
    commandLines_.push_back(std::move(commandLine));
}

void SimAppProcesses::clearCommandLines() {
    std::lock_guard lock(mutex_);
    commandLines_.clear();
}

void SimAppProcesses::setStartTime(pid_t pid, Date when) {
    std::lock_guard lock(mutex_);
    startTimes_[pid] = when;
}

void SimAppProcesses::ignoreTerm(pid_t pid) {
    std::lock_guard lock(mutex_);
    ignoresTerm_.insert(pid);
}

std::vector<std::pair<pid_t, int>> SimAppProcesses::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

bool SimAppProcesses::isAlive(pid_t pid) const {
    std::lock_guard lock(mutex_);
    return !ended_.contains(pid);
}

std::vector<pid_t> SimAppProcesses::livingNamed(const std::string& name) {
    std::vector<pid_t> pids = scriptedPids(script(), "named", name);
    std::lock_guard lock(mutex_);
    if (auto it = named_.find(name); it != named_.end()) pids.insert(pids.end(), it->second.begin(), it->second.end());
    std::vector<pid_t> living;
    for (pid_t p : pids)
        if (!ended_.contains(p) && std::find(living.begin(), living.end(), p) == living.end()) living.push_back(p);
    return living;
}

std::expected<AppProcesses::ToolAnswer, std::string> SimAppProcesses::pgrepExact(const std::string& name) {
    ToolAnswer answer{1, ""};
    for (pid_t p : livingNamed(name)) {
        answer.exitStatus = 0;
        answer.output += std::to_string(p) + "\n";
    }
    return answer;
}

std::expected<int, std::string> SimAppProcesses::pkillExact(const std::string& name) {
    int status = 1;
    for (pid_t p : livingNamed(name))
        if (deliver(p, SIGTERM)) status = 0;
    return status;
}

void SimAppProcesses::killall(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        killalls_.push_back(name);
    }
    simcontrol::appendLog(kFacility, "killall " + name);
    for (pid_t p : livingNamed(name)) deliver(p, SIGTERM);
}

std::vector<std::string> SimAppProcesses::killalls() const {
    std::lock_guard lock(mutex_);
    return killalls_;
}

bool SimAppProcesses::deliver(pid_t pid, int signalNumber) {
    {
        std::lock_guard lock(mutex_);
        if (ended_.contains(pid)) return false;
        signals_.emplace_back(pid, signalNumber);
        if (signalNumber == SIGKILL || (signalNumber == SIGTERM && !ignoresTerm_.contains(pid))) ended_.insert(pid);
        for (auto& p : listing_)
            if (p.pid == pid && (signalNumber == SIGSTOP || signalNumber == SIGCONT)) p.stopped = signalNumber == SIGSTOP;
    }
    simcontrol::appendLog(kFacility, "signal " + std::to_string(signalNumber) + " to " + std::to_string(pid));
    return true;
}

}  // namespace mirelane
