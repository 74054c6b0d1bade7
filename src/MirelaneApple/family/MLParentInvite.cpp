#include "MirelaneApple/family/MLParentInvite.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {

std::expected<std::string, EncodingError> MLParentInvite::toJSON() const { return wireJSONEncoder().encode(*this); }

Decoded<MLParentInvite> MLParentInvite::fromJSON(std::string_view json) {
    return wireJSONDecoder().decode<MLParentInvite>(json);
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(MLParentInvite,
    field("familyId", &MLParentInvite::familyId),
    field("inviteToken", &MLParentInvite::inviteToken),
    field("serverURL", &MLParentInvite::serverURL),
    field("inviterName", &MLParentInvite::inviterName));
