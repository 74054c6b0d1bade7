// daemon-state.json and coordination-state.json: the daemon's persisted state
// and the summary it publishes for the app.

#include <cerrno>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonFolders.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/core/OpLog.h"

using mirelane::DaemonState;

MIRELANE_RECORD_CODING(DaemonState::PersistedState,
    field("isSetupComplete", &DaemonState::PersistedState::isSetupComplete),
    optionalField("kidName", &DaemonState::PersistedState::kidName),
    optionalField("kidAccountUsername", &DaemonState::PersistedState::kidAccountUsername),
    optionalField("deviceName", &DaemonState::PersistedState::deviceName),
    field("rules", &DaemonState::PersistedState::rules),
    field("pairedParents", &DaemonState::PersistedState::pairedParents),
    optionalField("queuePairs", &DaemonState::PersistedState::queuePairs),
    optionalField("familyParents", &DaemonState::PersistedState::familyParents),
    field("filterDebugDisarmed", &DaemonState::PersistedState::filterDebugDisarmed),
    field("esDebugDisarmed", &DaemonState::PersistedState::esDebugDisarmed),
    field("dnsDebugDisarmed", &DaemonState::PersistedState::dnsDebugDisarmed),
    field("chromePrefsDebugDisarmed", &DaemonState::PersistedState::chromePrefsDebugDisarmed),
    field("competitionMode", &DaemonState::PersistedState::competitionMode),
    optionalField("competitionModeExpiresAt", &DaemonState::PersistedState::competitionModeExpiresAt),
    field("blocklistVersions", &DaemonState::PersistedState::blocklistVersions),
    optionalField("kidId", &DaemonState::PersistedState::kidId),
    optionalField("policyVersion", &DaemonState::PersistedState::policyVersion),
    optionalField("aiClassifiedAllowedDomains", &DaemonState::PersistedState::aiClassifiedAllowedDomains),
    optionalField("uninstallRequested", &DaemonState::PersistedState::uninstallRequested),
    optionalField("wasEnrolled", &DaemonState::PersistedState::wasEnrolled),
    optionalField("appOpenedForEnrollment", &DaemonState::PersistedState::appOpenedForEnrollment),
    optionalField("lastOpenedBuild", &DaemonState::PersistedState::lastOpenedBuild),
    optionalField("isMDMProfileBasedSetup", &DaemonState::PersistedState::isMDMProfileBasedSetup),
    optionalField("screenTimeBonusMinutes", &DaemonState::PersistedState::screenTimeBonusMinutes),
    optionalField("screenTimeBonusDay", &DaemonState::PersistedState::screenTimeBonusDay),
    optionalField("pairingCodeShownAt", &DaemonState::PersistedState::pairingCodeShownAt));

MIRELANE_RECORD_CODING(DaemonState::CoordinationSnapshot,
    field("isSetupComplete", &DaemonState::CoordinationSnapshot::isSetupComplete),
    optionalField("uninstallRequested", &DaemonState::CoordinationSnapshot::uninstallRequested),
    optionalField("wasEnrolled", &DaemonState::CoordinationSnapshot::wasEnrolled),
    optionalField("appOpenedForEnrollment", &DaemonState::CoordinationSnapshot::appOpenedForEnrollment),
    optionalField("kidName", &DaemonState::CoordinationSnapshot::kidName),
    optionalField("kidAccountUsername", &DaemonState::CoordinationSnapshot::kidAccountUsername),
    field("isPaired", &DaemonState::CoordinationSnapshot::isPaired),
    field("pairedParentCount", &DaemonState::CoordinationSnapshot::pairedParentCount),
    field("pairedParentDisplayNames", &DaemonState::CoordinationSnapshot::pairedParentDisplayNames),
    field("competitionMode", &DaemonState::CoordinationSnapshot::competitionMode),
    optionalField("competitionModeExpiresAt", &DaemonState::CoordinationSnapshot::competitionModeExpiresAt),
    field("anyDebugDisarmed", &DaemonState::CoordinationSnapshot::anyDebugDisarmed),
    field("marketingVersion", &DaemonState::CoordinationSnapshot::marketingVersion),
    field("buildNumber", &DaemonState::CoordinationSnapshot::buildNumber),
    optionalField("isMDMProfileBasedSetup", &DaemonState::CoordinationSnapshot::isMDMProfileBasedSetup),
    field("writtenAt", &DaemonState::CoordinationSnapshot::writtenAt));

namespace mirelane {

namespace {
constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kCoordinationFileMode = 0644;
// The state file holds rules, parents and queue secrets; anything this large
// is not a file the daemon wrote.
constexpr std::uint64_t kMaxStateFileBytes = 64ull << 20;
}  // namespace

std::filesystem::path DaemonState::stateFilePath() { return Paths::appSupport() / "daemon-state.json"; }
std::filesystem::path DaemonState::coordinationFilePath() { return Paths::appSupport() / "coordination-state.json"; }
std::filesystem::path DaemonState::deviceKeyPath() { return KeyPair::daemonDeviceKeyPath(); }

DaemonState::PersistedState DaemonState::makePersistedState() const {
    return read([](const Fields& f) {
        PersistedState p;
        p.isSetupComplete = f.isSetupComplete;
        p.kidName = f.kidName;
        p.kidAccountUsername = f.kidAccountUsername;
        p.deviceName = f.deviceName;
        p.rules = f.rules;
        p.pairedParents = f.pairedParents;
        p.queuePairs = f.savedQueuePairs;
        p.familyParents = std::vector<std::string>(f.familyParents.begin(), f.familyParents.end());
        p.filterDebugDisarmed = f.filterDebugDisarmed;
        p.esDebugDisarmed = f.esDebugDisarmed;
        p.dnsDebugDisarmed = f.dnsDebugDisarmed;
        p.chromePrefsDebugDisarmed = f.chromePrefsDebugDisarmed;
        p.competitionMode = f.competitionMode;
        p.competitionModeExpiresAt = f.competitionModeExpiresAt;
        p.blocklistVersions = f.blocklistVersions;
        p.kidId = f.kidId;
        p.policyVersion = f.policyVersion;
        p.aiClassifiedAllowedDomains =
            std::vector<std::string>(f.aiClassifiedAllowedDomains.begin(), f.aiClassifiedAllowedDomains.end());
        p.uninstallRequested = f.uninstallRequested;
        p.wasEnrolled = f.wasEnrolled;
        p.appOpenedForEnrollment = f.appOpenedForEnrollment;
        p.lastOpenedBuild = f.lastOpenedBuild;
        p.isMDMProfileBasedSetup = f.isMDMProfileBasedSetup;
        p.screenTimeBonusMinutes = f.screenTimeBonusMinutes;
        p.screenTimeBonusDay = f.screenTimeBonusDay;
        p.pairingCodeShownAt = f.pairingCodeShownAt;
        return p;
    });
}

DaemonState::CoordinationSnapshot DaemonState::makeCoordinationSnapshot(Date writtenAt) const {
    return read([&](const Fields& f) {
        CoordinationSnapshot c;
        c.isSetupComplete = f.isSetupComplete;
        c.uninstallRequested = f.uninstallRequested;
        c.wasEnrolled = f.wasEnrolled;
        c.appOpenedForEnrollment = f.appOpenedForEnrollment;
        c.kidName = f.kidName;
        c.kidAccountUsername = f.kidAccountUsername;
        c.isPaired = !f.pairedParents.empty();
        c.pairedParentCount = static_cast<std::int64_t>(f.pairedParents.size());
        for (const DaemonParentInfo& parent : f.pairedParents)
            if (parent.displayName) c.pairedParentDisplayNames.push_back(*parent.displayName);
        c.competitionMode = f.competitionMode;
        c.competitionModeExpiresAt = f.competitionModeExpiresAt;
        c.anyDebugDisarmed =
            f.filterDebugDisarmed || f.esDebugDisarmed || f.dnsDebugDisarmed || f.chromePrefsDebugDisarmed;
        c.marketingVersion = build::kVersion;
        c.buildNumber = build::kBuildNumber;
        c.isMDMProfileBasedSetup = f.isMDMProfileBasedSetup;
        c.writtenAt = writtenAt;
        return c;
    });
}

DaemonState::SaveOutcome DaemonState::saveState() {
    std::unique_lock save(saveMutex_);
    // One snapshot of the fields, taken after every earlier save finished: the
    // file always ends up holding the latest one.
    const PersistedState snapshot = makePersistedState();
    const std::filesystem::path path = stateFilePath();
    std::string failure;
    if (auto encodeFailure = daemonStateJSONEncoder().encodeInto(stateBytes_, snapshot)) {
        failure = "encoding failed: " + encodeFailure->description;
    } else if (auto dir = secureDaemonFolder(Paths::appSupport(), 0755); !dir) {
        failure = dir.error();
    } else {
        bool mayWrite = true;
        if (moveAsideBeforeSave_) {
            // The file the daemon could not read still holds the pairings and
            // queue secrets of an earlier run: keep it rather than overwrite it.
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) {
                moveAsideBeforeSave_ = false;
            } else if (auto moved = files::moveAside(path, toUnixSecondsFloor(clock_->now())); moved) {
                moveAsideBeforeSave_ = false;
                stateLog().notice("kept the unreadable state file as " + moved->filename().string());
            } else {
                mayWrite = false;
                failure = "could not move the unreadable state file aside: " + moved.error().message();
            }
        }
        if (mayWrite) {
            // Created with its final mode, so the file is 0600 after every
            // save even if someone changed it in between.
            if (auto written = files::writeFileAtomically(path, stateBytes_, kStateFileMode); !written)
                failure = written.error().message();
        }
    }
    // The app's summary follows only a state that is on disk.
    if (failure.empty()) writeCoordinationFile();
    save.unlock();
    if (failure.empty()) return {};
    stateLog().error("saveState failed: " + failure);
    opLog_->log("diag_log", nlohmann::json{{"msg", "saveState failed: " + failure}}, true);
    return std::unexpected(std::move(failure));
}

std::optional<DaemonState::PersistedState> DaemonState::loadState() {
    const std::filesystem::path path = stateFilePath();
    auto text = files::readFile(path, kMaxStateFileBytes);
    if (!text) {
        if (text.error().code == ENOENT) {
            stateLog().info("no persisted state at " + path.string());
        } else {
            // Present but unreadable: start fresh, and keep the file when the
            // next save replaces it.
            stateLog().error("loadState read failed: " + text.error().message() + " -- starting fresh");
            std::lock_guard save(saveMutex_);
            moveAsideBeforeSave_ = true;
        }
        return std::nullopt;
    }
    auto decoded = daemonStateJSONDecoder().decode<PersistedState>(*text);
    if (!decoded) {
        stateLog().error("loadState decode failed: " + decoded.error().text() + " -- starting fresh");
        std::lock_guard save(saveMutex_);
        moveAsideBeforeSave_ = true;
        return std::nullopt;
    }
    return std::move(*decoded);
}

void DaemonState::saveCoordinationState() {
    std::lock_guard save(saveMutex_);
    writeCoordinationFile();
}

void DaemonState::writeCoordinationFile() {
    const CoordinationSnapshot snapshot = makeCoordinationSnapshot(clock_->now());
    std::string failure;
    // The folder is not created here: saveState() and the device-key writer do.
    if (auto encodeFailure = daemonStateJSONEncoder().encodeInto(coordinationBytes_, snapshot))
        failure = "encoding failed: " + encodeFailure->description;
    else if (auto written = files::writeFileAtomically(coordinationFilePath(), coordinationBytes_, kCoordinationFileMode);
             !written)
        failure = written.error().message();
    if (!failure.empty()) stateLog().error("saveCoordinationState failed: " + failure);
}

}  // namespace mirelane
