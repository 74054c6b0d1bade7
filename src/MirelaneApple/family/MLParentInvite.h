#pragma once

// An invitation of a parent into a family, with its own JSON form: the bytes
// of wireJSONEncoder (sorted members), read back with wireJSONDecoder.

#include <expected>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct MLParentInvite {
    std::string familyId;
    std::string inviteToken;
    std::string serverURL;
    std::string inviterName;

    // The invitation's JSON text as wireJSONEncoder writes it.
    std::expected<std::string, EncodingError> toJSON() const;
    // An invitation read with wireJSONDecoder; the decoder's error otherwise.
    static Decoded<MLParentInvite> fromJSON(std::string_view json);
};

MIRELANE_DECLARE_CODABLE(MLParentInvite);

}  // namespace mirelane
