#pragma once

// The payload of every report: exactly one of twelve report records, written
// as {"<alternative>":{"_0":{...record...}}}. Three alternatives are named
// differently from the report kind that goes with them (newApp /
// newAppDetected, siteAttention / siteAttentionAlert, sysextApproval /
// sysextApprovalNeeded); both forms are part of the wire format.

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/report/DailySummaryReport.h"
#include "MirelaneApple/report/OpenTabsReport.h"

namespace mirelane {

struct ReportData {
    // The record types, reachable as ReportData::AppUsageReport and so on.
    using AppUsageReport = mirelane::AppUsageReport;
    using WebActivityReport = mirelane::WebActivityReport;
    using DailySummaryReport = mirelane::DailySummaryReport;
    using NewAppReport = mirelane::NewAppReport;
    using BlockedAttemptReport = mirelane::BlockedAttemptReport;
    using TimeLimitReport = mirelane::TimeLimitReport;
    using FocusedStatReport = mirelane::FocusedStatReport;
    using RuleAckReport = mirelane::RuleAckReport;
    using SiteAttentionReport = mirelane::SiteAttentionReport;
    using SysextApprovalAlert = mirelane::SysextApprovalAlert;
    using OpenTabsReport = mirelane::OpenTabsReport;
    using ScreenTimeStatusReport = mirelane::ScreenTimeStatusReport;

    // The alternatives in declaration order; the variant index is this order.
    enum class Alternative {
        appUsage,
        webActivity,
        dailySummary,
        newApp,
        blockedAttempt,
        timeLimitReached,
        focusedStat,
        ruleAck,
        siteAttention,
        sysextApproval,
        openTabs,
        screenTimeStatus,
    };

    // The key that names each alternative on the wire, by variant index.
    static constexpr std::array<std::string_view, 12> caseNames{
        "appUsage",  "webActivity",   "dailySummary", "newApp",         "blockedAttempt", "timeLimitReached",
        "focusedStat", "ruleAck", "siteAttention", "sysextApproval", "openTabs",       "screenTimeStatus",
    };

    using Payload = std::variant<AppUsageReport, WebActivityReport, DailySummaryReport, NewAppReport,
                                 BlockedAttemptReport, TimeLimitReport, FocusedStatReport, RuleAckReport,
                                 SiteAttentionReport, SysextApprovalAlert, OpenTabsReport, ScreenTimeStatusReport>;
    Payload payload;

    // Whether Record is one of the twelve record types.
    template <class Record>
    static constexpr bool isRecord = []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<Record, std::variant_alternative_t<I, Payload>> || ...);
    }(std::make_index_sequence<std::variant_size_v<Payload>>{});

    ReportData() = default;
    // One constructor per alternative: the record picks it.
    template <class Record>
        requires isRecord<Record>
    ReportData(Record record) : payload(std::move(record)) {}  // NOLINT(google-explicit-constructor)

    Alternative alternative() const { return static_cast<Alternative>(payload.index()); }
    std::string_view key() const { return caseNames[payload.index()]; }

    // The record of the active alternative; nullptr when another is active.
    template <class Record>
    const Record* get() const {
        return std::get_if<Record>(&payload);
    }
};

MIRELANE_DECLARE_CODABLE(ReportData);

}  // namespace mirelane
