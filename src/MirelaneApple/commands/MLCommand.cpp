#include "MirelaneApple/commands/MLCommand.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"

namespace mirelane {

void Codable<MLCommand::EmptyPayload>::encode(::nlohmann::json& out, const MLCommand::EmptyPayload&, EncodeContext&) {
    out = nlohmann::json::object();
}

Decoded<MLCommand::EmptyPayload> Codable<MLCommand::EmptyPayload>::decode(const ::nlohmann::json&, DecodeContext&) {
    return MLCommand::EmptyPayload{};
}

std::expected<MLCommand, MLCommand::Refusal> MLCommand::fromServerMessage(std::optional<std::string_view> base64Text) {
    if (!base64Text) return std::unexpected(Refusal{"missing_payload", {}});
    auto bytes = base64::decode(*base64Text);
    if (!bytes) return std::unexpected(Refusal{"invalid_base64", {}});
    auto command = wireJSONDecoder().decode<MLCommand>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!command) return std::unexpected(Refusal{"decode_error", command.error().text()});
    return std::move(*command);
}

}  // namespace mirelane

using C = mirelane::MLCommand;

MIRELANE_RECORD_CODING(MLCommand::BlockAppPayload,
                       field("appName", &C::BlockAppPayload::appName),
                       optionalField("teamId", &C::BlockAppPayload::teamId),
                       optionalField("bundleId", &C::BlockAppPayload::bundleId));
MIRELANE_RECORD_CODING(MLCommand::UnblockAppPayload,
                       field("appName", &C::UnblockAppPayload::appName),
                       optionalField("durationMinutes", &C::UnblockAppPayload::durationMinutes));
MIRELANE_RECORD_CODING(MLCommand::BlockDomainPayload,
                       field("domain", &C::BlockDomainPayload::domain),
                       optionalField("category", &C::BlockDomainPayload::category));
MIRELANE_RECORD_CODING(MLCommand::UnblockDomainPayload,
                       field("domain", &C::UnblockDomainPayload::domain),
                       optionalField("durationMinutes", &C::UnblockDomainPayload::durationMinutes));
MIRELANE_RECORD_CODING(MLCommand::TimeLimitPayload,
                       optionalField("appName", &C::TimeLimitPayload::appName),
                       optionalField("category", &C::TimeLimitPayload::category),
                       field("dailyMinutes", &C::TimeLimitPayload::dailyMinutes));
MIRELANE_RECORD_CODING(MLCommand::RemoveTimeLimitPayload,
                       optionalField("appName", &C::RemoveTimeLimitPayload::appName),
                       optionalField("category", &C::RemoveTimeLimitPayload::category));
MIRELANE_RECORD_CODING(MLCommand::SchedulePayload,
                       field("name", &C::SchedulePayload::name),
                       field("daysOfWeek", &C::SchedulePayload::daysOfWeek),
                       field("startTime", &C::SchedulePayload::startTime),
                       field("endTime", &C::SchedulePayload::endTime),
                       optionalField("blockedApps", &C::SchedulePayload::blockedApps),
                       optionalField("blockedDomains", &C::SchedulePayload::blockedDomains));
MIRELANE_RECORD_CODING(MLCommand::RemoveSchedulePayload,
                       field("name", &C::RemoveSchedulePayload::name));
MIRELANE_RECORD_CODING(MLCommand::GetReportPayload,
                       field("reportType", &C::GetReportPayload::reportType),
                       optionalField("period", &C::GetReportPayload::period),
                       optionalField("target", &C::GetReportPayload::target));
MIRELANE_RECORD_CODING(MLCommand::ListAppsPayload,
                       optionalField("filter", &C::ListAppsPayload::filter));
MIRELANE_RECORD_CODING(MLCommand::CloseTabPayload,
                       field("host", &C::CloseTabPayload::host),
                       optionalField("browser", &C::CloseTabPayload::browser));
MIRELANE_RECORD_CODING(MLCommand::BlockCategoryPayload,
                       field("category", &C::BlockCategoryPayload::category));
MIRELANE_RECORD_CODING(MLCommand::UnblockCategoryPayload,
                       field("category", &C::UnblockCategoryPayload::category),
                       optionalField("durationMinutes", &C::UnblockCategoryPayload::durationMinutes),
                       optionalField("except", &C::UnblockCategoryPayload::except));
MIRELANE_RECORD_CODING(MLCommand::CompetitionModePayload,
                       field("enabled", &C::CompetitionModePayload::enabled),
                       optionalField("durationMinutes", &C::CompetitionModePayload::durationMinutes));
MIRELANE_RECORD_CODING(MLCommand::SyncPolicyPayload,
                       field("rules", &C::SyncPolicyPayload::rules));
MIRELANE_RECORD_CODING(MLCommand::ScreenTimeBudgetPayload,
                       field("dailyMinutes", &C::ScreenTimeBudgetPayload::dailyMinutes));
MIRELANE_RECORD_CODING(MLCommand::GrantScreenTimePayload,
                       field("minutes", &C::GrantScreenTimePayload::minutes));
MIRELANE_RECORD_CODING(MLCommand::AutoCloseRecreationalPayload,
                       field("host", &C::AutoCloseRecreationalPayload::host));
MIRELANE_RECORD_CODING(MLCommand::DowntimePayload,
                       field("daysOfWeek", &C::DowntimePayload::daysOfWeek),
                       field("startTime", &C::DowntimePayload::startTime),
                       field("endTime", &C::DowntimePayload::endTime));
MIRELANE_ALTERNATIVES_CODING(MLCommand);
