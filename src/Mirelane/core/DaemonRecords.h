#pragma once

// The request and reply records that belong to the app's daemon client. Those
// the daemon encodes as well (status, rules, events, screen time, web
// activity, setup) live in MirelaneApple/api.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// The request record of the POST routes that take no input: "{}".
struct EmptyBody {};

// The body of POST /rules/toggle.
struct ToggleRuleBody {
    std::string id;
    bool enabled = false;
};

// The body of POST /rules/add: the rule's flat form and, when it has one, its
// weekly window (the daemon stores the window with the rule). Creation time,
// expiry and exceptions are the daemon's to set.
struct AddRuleBody {
    struct Schedule {
        std::vector<std::int64_t> daysOfWeek;
        std::string startTime;
        std::string endTime;
    };
    std::string id;
    std::string type;
    std::string target;
    std::string action;
    std::optional<std::int64_t> dailyMinutes;
    bool enabled = false;
    std::optional<Schedule> schedule;
};

// Reply of GET /managed-state (snake_case keys, as the daemon writes them).
struct ManagedStateResponse {
    // Another management enrollment on the machine.
    struct OtherMDMEnrollment {
        std::string profile_identifier;
        std::string topic;
        std::optional<std::string> server_url;
    };
    bool installed = false;
    std::optional<std::string> profile_identifier;
    std::optional<std::string> installed_topic;
    std::optional<std::string> bundled_topic;
    bool topic_matches = false;
    std::optional<std::string> installed_identity_sha256;
    std::optional<std::string> bundled_identity_sha256;
    bool identity_matches = false;
    bool version_matches = false;
    std::optional<bool> policies_installed;
    std::optional<bool> webcontent_filter_installed;
    std::optional<OtherMDMEnrollment> other_mdm;
};

// Reply of POST /filter/begin-bind: the new filter binding epoch.
struct FilterBindEpochResponse {
    std::string epoch;
};

// Reply of POST /update/install.
struct UpdateInstallResponse {
    bool success = false;
    std::optional<std::string> path;
    std::optional<std::int64_t> sizeBytes;
    std::optional<std::string> error;
};

// Reply of POST /auth-challenge: the challenge's nonce and the path of the
// file that only root can read.
struct ChallengeResp {
    std::string nonce;
    std::string path;
};

MIRELANE_DECLARE_CODABLE(EmptyBody);
MIRELANE_DECLARE_CODABLE(ToggleRuleBody);
MIRELANE_DECLARE_CODABLE(AddRuleBody::Schedule);
MIRELANE_DECLARE_CODABLE(AddRuleBody);
MIRELANE_DECLARE_CODABLE(ManagedStateResponse::OtherMDMEnrollment);
MIRELANE_DECLARE_CODABLE(ManagedStateResponse);
MIRELANE_DECLARE_CODABLE(FilterBindEpochResponse);
MIRELANE_DECLARE_CODABLE(UpdateInstallResponse);
MIRELANE_DECLARE_CODABLE(ChallengeResp);

}  // namespace mirelane
