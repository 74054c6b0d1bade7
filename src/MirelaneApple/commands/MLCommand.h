#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

// A parent's instruction to the child's Mac: exactly one of 22 cases, each
// carrying one payload record. On the wire: {"<case>":{"_0":{<payload>}}}.
// Minutes are signed 64-bit counts as the parent sends them; whoever turns
// them into durations saturates (minutesToSecondsSaturating).
struct MLCommand {
    struct BlockAppPayload {
        std::string appName;
        std::optional<std::string> teamId;
        std::optional<std::string> bundleId;
    };
    struct UnblockAppPayload {
        std::string appName;
        std::optional<std::int64_t> durationMinutes;
    };
    struct BlockDomainPayload {
        std::string domain;
        std::optional<std::string> category;
    };
    struct UnblockDomainPayload {
        std::string domain;
        std::optional<std::int64_t> durationMinutes;
    };
    struct TimeLimitPayload {
        std::optional<std::string> appName;
        std::optional<std::string> category;
        std::int64_t dailyMinutes = 0;
    };
    struct RemoveTimeLimitPayload {
        std::optional<std::string> appName;
        std::optional<std::string> category;
    };
    struct SchedulePayload {
        std::string name;
        std::vector<std::int64_t> daysOfWeek;  // 1 Monday ... 7 Sunday
        std::string startTime;                 // "HH:mm"
        std::string endTime;
        std::optional<std::vector<std::string>> blockedApps;
        std::optional<std::vector<std::string>> blockedDomains;
    };
    struct RemoveSchedulePayload {
        std::string name;
    };
    enum class ReportType {
        appUsage,
        webActivity,
        summary,
        newApps,
        appBlockCount,
        appScreenTime,
        domainBlockCount,
        openTabs,
    };
    struct GetReportPayload {
        ReportType reportType = ReportType::summary;
        std::optional<std::string> period;
        std::optional<std::string> target;
    };
    struct ListAppsPayload {
        std::optional<std::string> filter;
    };
    struct CloseTabPayload {
        std::string host;
        std::optional<std::string> browser;
    };
    struct BlockCategoryPayload {
        std::string category;
    };
    struct UnblockCategoryPayload {
        std::string category;
        std::optional<std::int64_t> durationMinutes;
        std::optional<std::vector<std::string>> except;
    };
    struct CompetitionModePayload {
        bool enabled = false;
        std::optional<std::int64_t> durationMinutes;
    };
    struct SyncPolicyPayload {
        std::vector<PolicyRule> rules;
    };
    struct ScreenTimeBudgetPayload {
        std::int64_t dailyMinutes = 0;
    };
    struct GrantScreenTimePayload {
        std::int64_t minutes = 0;
    };
    struct AutoCloseRecreationalPayload {
        std::string host;
    };
    struct DowntimePayload {
        std::vector<std::int64_t> daysOfWeek;
        std::string startTime;
        std::string endTime;
    };
    // Carries nothing: encodes as {} and reads any value, null included.
    struct EmptyPayload {};

    // The cases in wire order; each one's value is its index in Payload.
    enum class Case : std::size_t {
        blockApp,
        unblockApp,
        blockDomain,
        unblockDomain,
        setTimeLimit,
        removeTimeLimit,
        setSchedule,
        removeSchedule,
        getReport,
        listApps,
        closeTab,
        blockCategory,
        unblockCategory,
        competitionMode,
        syncPolicy,
        setScreenTimeBudget,
        clearScreenTimeBudget,
        setDowntime,
        clearDowntime,
        grantScreenTimeMinutes,
        autoCloseRecreational,
        removeAutoCloseRecreational,
    };
    static constexpr std::array<std::string_view, 22> caseNames{
        "blockApp",        "unblockApp",          "blockDomain",           "unblockDomain",
        "setTimeLimit",    "removeTimeLimit",     "setSchedule",           "removeSchedule",
        "getReport",       "listApps",            "closeTab",              "blockCategory",
        "unblockCategory", "competitionMode",     "syncPolicy",            "setScreenTimeBudget",
        "clearScreenTimeBudget", "setDowntime",   "clearDowntime",         "grantScreenTimeMinutes",
        "autoCloseRecreational", "removeAutoCloseRecreational",
    };
    using Payload = std::variant<BlockAppPayload, UnblockAppPayload, BlockDomainPayload, UnblockDomainPayload,
                                 TimeLimitPayload, RemoveTimeLimitPayload, SchedulePayload, RemoveSchedulePayload,
                                 GetReportPayload, ListAppsPayload, CloseTabPayload, BlockCategoryPayload,
                                 UnblockCategoryPayload, CompetitionModePayload, SyncPolicyPayload,
                                 ScreenTimeBudgetPayload, EmptyPayload, DowntimePayload, EmptyPayload,
                                 GrantScreenTimePayload, AutoCloseRecreationalPayload, AutoCloseRecreationalPayload>;
    template <Case C>
    using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(C), Payload>;

    Payload payload;

    Case kind() const { return static_cast<Case>(payload.index()); }
    std::string_view caseName() const { return caseNames[payload.index()]; }

    template <Case C>
    static MLCommand make(PayloadOf<C> p) {
        return MLCommand{Payload(std::in_place_index<static_cast<std::size_t>(C)>, std::move(p))};
    }
    // The payload when the command is case C, else null.
    template <Case C>
    const PayloadOf<C>* get() const {
        return std::get_if<static_cast<std::size_t>(C)>(&payload);
    }

    // Why a command carried by a server message is refused: "missing_payload",
    // "invalid_base64" or "decode_error" (with the decoding failure as detail).
    struct Refusal {
        std::string reason;
        std::string detail;
    };
    // A command as the server carries it: standard base64 (strict: no white
    // space or line breaks) of its UTF-8 JSON, decoded with wireJSONDecoder.
    // Absent text is a message without its "command" member.
    static std::expected<MLCommand, Refusal> fromServerMessage(std::optional<std::string_view> base64Text);
};

template <>
struct ClosedSet<MLCommand::ReportType> {
    using E = MLCommand::ReportType;
    static constexpr std::string_view typeName = "ReportType";
    static constexpr std::array cases{
        std::pair{E::appUsage, std::string_view("appUsage")},
        std::pair{E::webActivity, std::string_view("webActivity")},
        std::pair{E::summary, std::string_view("summary")},
        std::pair{E::newApps, std::string_view("newApps")},
        std::pair{E::appBlockCount, std::string_view("appBlockCount")},
        std::pair{E::appScreenTime, std::string_view("appScreenTime")},
        std::pair{E::domainBlockCount, std::string_view("domainBlockCount")},
        std::pair{E::openTabs, std::string_view("openTabs")},
    };
};

MIRELANE_DECLARE_CODABLE(MLCommand::BlockAppPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::UnblockAppPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::BlockDomainPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::UnblockDomainPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::TimeLimitPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::RemoveTimeLimitPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::SchedulePayload);
MIRELANE_DECLARE_CODABLE(MLCommand::RemoveSchedulePayload);
MIRELANE_DECLARE_CODABLE(MLCommand::GetReportPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::ListAppsPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::CloseTabPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::BlockCategoryPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::UnblockCategoryPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::CompetitionModePayload);
MIRELANE_DECLARE_CODABLE(MLCommand::SyncPolicyPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::ScreenTimeBudgetPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::GrantScreenTimePayload);
MIRELANE_DECLARE_CODABLE(MLCommand::AutoCloseRecreationalPayload);
MIRELANE_DECLARE_CODABLE(MLCommand::DowntimePayload);
MIRELANE_DECLARE_CODABLE(MLCommand);

// The empty payload reads nothing at all, so it is coded by hand.
template <>
struct Codable<MLCommand::EmptyPayload> {
    static constexpr std::string_view typeName = "EmptyPayload";
    static constexpr bool acceptsNull = true;
    static void encode(::nlohmann::json& out, const MLCommand::EmptyPayload&, EncodeContext& ctx);
    static Decoded<MLCommand::EmptyPayload> decode(const ::nlohmann::json& in, DecodeContext& ctx);
};

}  // namespace mirelane
