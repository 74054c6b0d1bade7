#pragma once

// A report from the child's Mac to its parents: who sent it, when, what kind
// and its payload. Encoded with wireJSONEncoder and sealed per parent by the
// report sender; nothing in the system reads one back (the parent's phone does).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/report/ReportData.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

struct MLReport {
    // The report kind, written as its case name. Not the set of report kinds a
    // parent can ask for in a command: that is a different set with other texts.
    enum class ReportType {
        appUsage,
        webActivity,
        dailySummary,
        newAppDetected,
        blockedAttempt,
        timeLimitReached,
        focusedStat,
        ruleAck,
        siteAttentionAlert,
        sysextApprovalNeeded,
        openTabs,
        screenTimeStatus,
    };

    // The device's identity: standard base64 of its 32-byte Ed25519 public key.
    std::string deviceId;
    // When the report was built.
    Date timestamp{};
    ReportType type = ReportType::ruleAck;
    ReportData data;
    // The Mac's display name; the report sender fills it in when absent.
    std::optional<std::string> deviceName;
};

template <>
struct ClosedSet<MLReport::ReportType> {
    using T = MLReport::ReportType;
    static constexpr std::string_view typeName = "ReportType";
    static constexpr std::array cases{
        std::pair{T::appUsage, std::string_view("appUsage")},
        std::pair{T::webActivity, std::string_view("webActivity")},
        std::pair{T::dailySummary, std::string_view("dailySummary")},
        std::pair{T::newAppDetected, std::string_view("newAppDetected")},
        std::pair{T::blockedAttempt, std::string_view("blockedAttempt")},
        std::pair{T::timeLimitReached, std::string_view("timeLimitReached")},
        std::pair{T::focusedStat, std::string_view("focusedStat")},
        std::pair{T::ruleAck, std::string_view("ruleAck")},
        std::pair{T::siteAttentionAlert, std::string_view("siteAttentionAlert")},
        std::pair{T::sysextApprovalNeeded, std::string_view("sysextApprovalNeeded")},
        std::pair{T::openTabs, std::string_view("openTabs")},
        std::pair{T::screenTimeStatus, std::string_view("screenTimeStatus")},
    };
};

MIRELANE_DECLARE_CODABLE(MLReport);

}  // namespace mirelane
