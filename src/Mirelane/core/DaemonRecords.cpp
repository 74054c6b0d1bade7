#include "Mirelane/core/DaemonRecords.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

void Codable<EmptyBody>::encode(::nlohmann::json& out, const EmptyBody&, EncodeContext&) {
    out = nlohmann::json::object();
}

void Codable<EmptyBody>::write(JSONWriter& out, const EmptyBody&, EncodeContext&) { out.raw("{}"); }

// Like any keyed record: an object (whatever it holds), nothing else.
Decoded<EmptyBody> Codable<EmptyBody>::decode(const ::nlohmann::json& in, DecodeContext& ctx) {
    if (!in.is_object()) return std::unexpected(coding::typeMismatch(ctx, "Dictionary<String, Any>", in));
    return EmptyBody{};
}

}  // namespace mirelane

using M = mirelane::ManagedStateResponse;

MIRELANE_RECORD_CODING(ToggleRuleBody,
    field("id", &ToggleRuleBody::id),
    field("enabled", &ToggleRuleBody::enabled));

MIRELANE_RECORD_CODING(AddRuleBody::Schedule,
    field("daysOfWeek", &AddRuleBody::Schedule::daysOfWeek),
    field("startTime", &AddRuleBody::Schedule::startTime),
    field("endTime", &AddRuleBody::Schedule::endTime));

MIRELANE_RECORD_CODING(AddRuleBody,
    field("id", &AddRuleBody::id),
    field("type", &AddRuleBody::type),
    field("target", &AddRuleBody::target),
    field("action", &AddRuleBody::action),
    optionalField("dailyMinutes", &AddRuleBody::dailyMinutes),
    field("enabled", &AddRuleBody::enabled),
    optionalField("schedule", &AddRuleBody::schedule));

MIRELANE_RECORD_CODING(ManagedStateResponse::OtherMDMEnrollment,
    field("profile_identifier", &M::OtherMDMEnrollment::profile_identifier),
    field("topic", &M::OtherMDMEnrollment::topic),
    optionalField("server_url", &M::OtherMDMEnrollment::server_url));

MIRELANE_RECORD_CODING(ManagedStateResponse,
    field("installed", &M::installed),
    optionalField("profile_identifier", &M::profile_identifier),
    optionalField("installed_topic", &M::installed_topic),
    optionalField("bundled_topic", &M::bundled_topic),
    field("topic_matches", &M::topic_matches),
    optionalField("installed_identity_sha256", &M::installed_identity_sha256),
    optionalField("bundled_identity_sha256", &M::bundled_identity_sha256),
    field("identity_matches", &M::identity_matches),
    field("version_matches", &M::version_matches),
    optionalField("policies_installed", &M::policies_installed),
    optionalField("webcontent_filter_installed", &M::webcontent_filter_installed),
    optionalField("other_mdm", &M::other_mdm));

MIRELANE_RECORD_CODING(FilterBindEpochResponse,
    field("epoch", &FilterBindEpochResponse::epoch));

MIRELANE_RECORD_CODING(UpdateInstallResponse,
    field("success", &UpdateInstallResponse::success),
    optionalField("path", &UpdateInstallResponse::path),
    optionalField("sizeBytes", &UpdateInstallResponse::sizeBytes),
    optionalField("error", &UpdateInstallResponse::error));

MIRELANE_RECORD_CODING(ChallengeResp,
    field("nonce", &ChallengeResp::nonce),
    field("path", &ChallengeResp::path));
