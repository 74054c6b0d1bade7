#pragma once

// An exec guard on a temporary root: real program files whose identities come
// from a real signer table, the real event log, a fake clock, and the
// simulated source to feed it lines.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Execwarden/Execwarden.h"
#include "Execwarden/ExtensionMain.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/sim/SimAuthSource.h"
#include "MirelaneSharedCore/EventLog.h"
#include "support/FakeClock.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"

namespace mirelane::execwarden::testing {

inline constexpr const char* kOwnTeam = "MIRELANE01";

// Replaces "{root}" in a text with the root's path.
inline std::string rooted(std::string text, const std::filesystem::path& root) {
    const std::string r = root.string();
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at + r.size()))
        text.replace(at, 6, r);
    return text;
}

using CapturedLog = mirelane::testing::SystemLogCapture;

class ExecwardenFixture : public ::testing::Test {
protected:
    ExecwardenFixture() {
        root.makeSystemFolders();
    }

    void SetUp() override { rebuild(); }

    // A fresh guard (counters at zero, default policy) on the same root.
    void rebuild() {
        source.reset();
        warden.reset();
        signing = std::make_unique<SimCodeSigning>(Paths::codeSignerTable());
        warden = std::make_unique<Execwarden>(
            Execwarden::Dependencies{.codeSigning = *signing,
                                     .clock = clock,
                                     .ownTeamId = kOwnTeam,
                                     .appendEvent = {},
                                     .heartbeatLog = [this](const std::string& line) { heartbeatLines.push_back(line); },
                                     .shortVersion = "1.0.1",
                                     .bundleVersion = "421",
                                     .clearAuthCache = [this] { ++cacheClears; },
                                     .degradedProtections = [this] { return degraded; }},
            ExecwardenPaths::current(AppGroup::standard()));
        source = std::make_unique<SimAuthSource>(SimAuthSource::Options{});
        warden->setClientAlive(true);
        auto started = source->start(kSubscribedKinds, [this](const AuthMessage& m, AuthResponder& r) {
            warden->handleESMessage(m, r);
        });
        ASSERT_TRUE(started.has_value());
    }

    // The programs' app-group container (created on first use).
    static std::filesystem::path container() { return *AppGroup::standard().containerPath(AppGroup::kMirelaneGroup); }

    std::string r(const std::string& text) const { return rooted(text, root.path()); }

    // A program file (folders created) with the given content; signed with
    // `identity` when given.
    void program(const std::string& path, const std::string& content,
                 std::optional<nlohmann::json> identity = std::nullopt) {
        const std::filesystem::path p = r(path);
        std::filesystem::create_directories(p.parent_path());
        mirelane::testing::overwriteFile(p, content);
        if (identity) {
            auto digest = SimCodeSigning::contentDigest(p);
            ASSERT_TRUE(digest);
            signers[*digest] = *identity;
            writeSignerTable();
        }
    }
    void writeSignerTable() {
        std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
        mirelane::testing::overwriteFile(Paths::codeSignerTable(), signers.dump());
    }

    // Writes es_policy.json in the support folder (or the container) and loads it.
    void policy(const std::string& json, bool load = true) {
        mirelane::testing::overwriteFile(Paths::appSupport() / "es_policy.json", json);
        if (load) warden->loadESPolicy();
    }

    // Feeds one line (with {root} replaced) and returns the answer as JSON.
    nlohmann::json feed(const std::string& line) {
        return nlohmann::json::parse(source->deliverLine(r(line)));
    }

    std::vector<MirelaneEvent> events() const { return MirelaneEventLog::readSince(0).events; }

    nlohmann::json stateFile() const {
        return nlohmann::json::parse(mirelane::testing::fileContents(Paths::appSupport() / "es-state.json"), nullptr,
                                     false);
    }

    mirelane::testing::TempRoot root;
    mirelane::testing::FakeClock clock;
    CapturedLog log;
    nlohmann::json signers = nlohmann::json::object();
    std::unique_ptr<SimCodeSigning> signing;
    std::unique_ptr<Execwarden> warden;
    std::unique_ptr<SimAuthSource> source;
    std::vector<std::string> heartbeatLines;
    int cacheClears = 0;
    // What the platform says it cannot give (reported by the heartbeat).
    std::vector<std::string> degraded;
};

}  // namespace mirelane::execwarden::testing
