#include "MirelaneApple/policy/FilterPolicyFile.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

MIRELANE_RECORD_CODING(mirelane::FilterPolicyFile,
                       field("blockedDomains", &FilterPolicyFile::blockedDomains),
                       field("blockedCategories", &FilterPolicyFile::blockedCategories),
                       field("blockedAppTeamIds", &FilterPolicyFile::blockedAppTeamIds),
                       field("competitionMode", &FilterPolicyFile::competitionMode),
                       field("dormantMode", &FilterPolicyFile::dormantMode),
                       field("allowedDomains", &FilterPolicyFile::allowedDomains),
                       field("safeSearchBypassDomains", &FilterPolicyFile::safeSearchBypassDomains),
                       field("gamingSiteDomains", &FilterPolicyFile::gamingSiteDomains),
                       field("browserAppNames", &FilterPolicyFile::browserAppNames));

namespace mirelane {

std::expected<std::string, EncodingError> FilterPolicyFile::encoded() const {
    // The coders write members sorted by name; this file keeps the record's
    // own order, so the coded members are laid out again key by key.
    nlohmann::json tree;
    if (auto failure = plainJSONEncoder().encodeJSON(tree, *this)) return std::unexpected(std::move(*failure));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::string_view key : keys) {
        auto member = tree.find(key);
        if (member == tree.end()) return std::unexpected(EncodingError{{std::string(key)}, "member not encoded"});
        out[std::string(key)] = nlohmann::ordered_json(*member);
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mirelane
