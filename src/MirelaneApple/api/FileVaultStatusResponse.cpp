#include "MirelaneApple/api/FileVaultStatusResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(FileVaultStatusResponse,
    field("fileVaultEnabled", &FileVaultStatusResponse::fileVaultEnabled),
    field("bootstrapTokenEscrowed", &FileVaultStatusResponse::bootstrapTokenEscrowed));
