#pragma once

// The reply of GET /filevault-status.

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct FileVaultStatusResponse {
    bool fileVaultEnabled = false;
    bool bootstrapTokenEscrowed = false;
};

MIRELANE_DECLARE_CODABLE(FileVaultStatusResponse);

}  // namespace mirelane
