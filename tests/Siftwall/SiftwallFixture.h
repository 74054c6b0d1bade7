#pragma once

// The filter on a temporary root with the simulated platform: a fake clock,
// the sim flow source, an in-process notification centre, a signing table in
// memory, an open-tabs store on the root's snapshot, and the system log and
// shared file log captured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/sim/SimFlowSource.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "MirelaneSharedCore/EventLog.h"
#include "Siftwall/FilterDataProvider.h"
#include "Siftwall/OpenTabsStore.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane::testing {

// Audit tokens that stand for executables, with the Team IDs a test gives them.
class FakeCodeSigning final : public CodeSigning {
public:
    // The token of an executable (none: a process whose path cannot be
    // found), signed by `teamId` with `signingId`; the same executable keeps
    // its token.
    std::array<std::uint8_t, 32> tokenFor(const std::optional<std::string>& exe, std::optional<std::string> teamId,
                                          std::optional<std::string> signingId = std::nullopt) {
        std::lock_guard lock(mutex_);
        const std::string name = exe ? *exe : "<no path>/" + teamId.value_or("");
        if (const auto it = byExe_.find(name); it != byExe_.end()) return it->second;
        std::array<std::uint8_t, 32> token{};
        const auto n = ++count_;
        for (int i = 0; i < 8; ++i) token[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        byExe_[name] = token;
        byToken_[key(token)] = {teamId, exe, signingId, false};
        return token;
    }
    // The token of a process of `uid` whose program `exe` not even root can open.
    std::array<std::uint8_t, 32> tokenForUnread(const std::string& exe, std::uint32_t uid) {
        const auto token = tokenFor("<unread>/" + std::to_string(uid) + exe, std::nullopt);
        std::lock_guard lock(mutex_);
        ProcessSigningInfo& info = byToken_[key(token)];
        info = {};
        info.mainExecutablePath = exe;
        info.programUnread = true;
        info.userId = uid;
        return token;
    }
    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view) const override { return nullptr; }
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int) const override { return nullptr; }
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t> token) const override {
        std::lock_guard lock(mutex_);
        ++lookups_;
        const auto it = byToken_.find(std::string(token.begin(), token.end()));
        if (it == byToken_.end()) return std::nullopt;
        return it->second;
    }
    int lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }
    std::uint64_t identitiesGeneration() const override { return generation; }
    std::atomic<std::uint64_t> generation{0};  // a test moves it as an edited table would

private:
    static std::string key(const std::array<std::uint8_t, 32>& t) { return std::string(t.begin(), t.end()); }
    mutable std::mutex mutex_;
    std::uint64_t count_ = 0;
    mutable int lookups_ = 0;
    std::map<std::string, std::array<std::uint8_t, 32>> byExe_;
    std::map<std::string, ProcessSigningInfo> byToken_;
};

// Programs as their signatures name them.
struct SignedApp {
    std::string exe;
    std::optional<std::string> teamId;
    std::optional<std::string> signingId;
};
inline const SignedApp kFirefox{"/Applications/Firefox.app/Contents/MacOS/firefox", "43AQ936H96",
                                "org.mozilla.firefox"};
inline const SignedApp kSafari{"/Applications/Safari.app/Contents/MacOS/Safari", "apple", "com.apple.Safari"};

}  // namespace mirelane::testing

class SiftwallTest : public ::testing::Test {
protected:
    mirelane::testing::TempRoot root;
    mirelane::testing::FakeClock clock{mirelane::fromUnixSeconds(1'767'225'600.9)};
    mirelane::SimFlowSource source{root.path() / "flows.sock"};
    mirelane::SimNotifyCenter notifyCenter;
    mirelane::AppGroup appGroup = mirelane::AppGroup::standard();
    mirelane::testing::FakeCodeSigning signing;
    mirelane::OpenTabsStore openTabs{mirelane::Paths::appSupport() / "open_tabs.json", clock};
    // A provider for the tests that need one ready (its timers never fire).
    std::shared_ptr<mirelane::FilterDataProvider> provider;

    std::mutex mutex;
    std::vector<mirelane::SystemLogRecord> records;
    std::vector<std::pair<std::string, std::string>> fileLines;
    // The providers' queues and timers run here. Declared last, it goes
    // first: its threads are joined, a handler still running included (one
    // that holds a provider and may end up dropping it), before anything
    // the providers use goes.
    mirelane::Dispatcher dispatcher{2};

    void SetUp() override {
        root.makeSystemFolders();
        mirelane::SystemLog::setSinkForTesting([this](const mirelane::SystemLogRecord& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        });
        provider = make();
    }
    void TearDown() override {
        provider.reset();
        mirelane::SystemLog::setSinkForTesting({});
    }

    // Timers that never fire within a test.
    static mirelane::FilterDataProvider::Timings slowTimings() {
        using namespace std::chrono_literals;
        return {1h, 1h, 1h, 1h, 1h, 1h};
    }
    mirelane::FilterDataProvider::Environment environment(mirelane::FilterDataProvider::Timings timings = slowTimings()) {
        mirelane::FilterDataProvider::Environment env;
        env.clock = &clock;
        env.flowSource = &source;
        env.notifyCenter = &notifyCenter;
        env.appGroup = &appGroup;
        env.codeSigning = &signing;
        env.openTabs = &openTabs;
        env.timings = timings;
        env.dispatcher = &dispatcher;
        env.fileLog = [this](const std::string& message, std::string_view function) {
            std::lock_guard lock(mutex);
            fileLines.emplace_back(std::string(function), message);
        };
        return mirelane::FilterDataProvider::withBuildIdentity(std::move(env));
    }
    std::shared_ptr<mirelane::FilterDataProvider> make(mirelane::FilterDataProvider::Timings timings = slowTimings()) {
        return mirelane::FilterDataProvider::make(environment(timings));
    }

    std::filesystem::path support() const { return mirelane::Paths::appSupport(); }
    std::filesystem::path container() const { return *appGroup.containerPath(mirelane::AppGroup::kMirelaneGroup); }
    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        mirelane::testing::overwriteFile(path, text);
    }
    void setMtime(const std::filesystem::path& path, double seconds) {
        const auto whole = static_cast<std::time_t>(seconds);
        const long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
        const timespec times[2] = {{whole, nanos}, {whole, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // A policy.json with these lists; `extra` holds further members.
    static std::string policyJSON(const std::vector<std::string>& blocked, const std::vector<std::string>& categories,
                                  const std::vector<std::string>& allowed, const std::string& extra = "") {
        nlohmann::json p = {{"blockedDomains", blocked}, {"blockedCategories", categories},
                            {"blockedAppTeamIds", nlohmann::json::array()}, {"competitionMode", false},
                            {"allowedDomains", allowed}};
        if (!extra.empty()) p.update(nlohmann::json::parse("{" + extra + "}"));
        return p.dump();
    }
    // Writes policy.json and loads it into `provider`.
    void loadPolicy(const std::string& json) {
        write(support() / "policy.json", json);
        provider->loadPolicy();
    }
    void serverList(const std::string& category, const std::vector<std::string>& domains) {
        write(support() / "blocklists" / (category + ".json"), nlohmann::json(domains).dump());
    }
    void writeOpenTabs(mirelane::Date at, const std::vector<std::string>& open) {
        const nlohmann::json snapshot = {{"snapshot_at", mirelane::toUnixSecondsFloor(at)},
                                         {"open_hosts", open},
                                         {"today_hosts", nlohmann::json::array()},
                                         {"recent_30m_hosts", nlohmann::json::array()}};
        write(support() / "open_tabs.json", snapshot.dump());
    }

    // A new flow from `exe` to `url`'s host; without an executable or a Team
    // ID the flow has no audit token.
    mirelane::Flow flowFrom(const std::optional<std::string>& exe, const std::optional<std::string>& url,
                            std::optional<std::string> teamId = std::nullopt) {
        static std::uint32_t next = 1000;
        mirelane::Flow flow = flowNumbered(++next);
        if (exe || teamId) flow.sourceAppAuditToken = signing.tokenFor(exe, std::move(teamId));
        if (url) {
            const auto start = url->find("://") + 3;
            flow.urlHost = url->substr(start, url->find('/', start) - start);
        }
        return flow;
    }
    // A new flow from a signed program.
    mirelane::Flow flowFrom(const mirelane::testing::SignedApp& app, const std::optional<std::string>& url) {
        mirelane::Flow flow = flowFrom(std::nullopt, url);
        flow.sourceAppAuditToken = signing.tokenFor(app.exe, app.teamId, app.signingId);
        return flow;
    }
    static mirelane::Flow flowNumbered(unsigned n) {
        mirelane::Flow flow;
        flow.identifier[15] = static_cast<std::uint8_t>(n & 0xFF);
        flow.identifier[14] = static_cast<std::uint8_t>(n >> 8);
        flow.identifier[13] = static_cast<std::uint8_t>(n >> 16);
        return flow;
    }

    std::vector<mirelane::MirelaneEvent> events() {
        return mirelane::MirelaneEventLog::readSince(0).events;
    }
    std::optional<mirelane::MirelaneEvent> lastEvent() {
        auto all = events();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    std::vector<mirelane::SystemLogRecord> logged(std::string_view text) {
        std::lock_guard lock(mutex);
        std::vector<mirelane::SystemLogRecord> out;
        for (const auto& r : records)
            if (r.message.find(text) != std::string::npos) out.push_back(r);
        return out;
    }
    void clearLogs() {
        std::lock_guard lock(mutex);
        records.clear();
        fileLines.clear();
    }
    std::vector<std::pair<std::string, std::string>> fileLog() {
        std::lock_guard lock(mutex);
        return fileLines;
    }
};

using mirelane::testing::waitUntil;
