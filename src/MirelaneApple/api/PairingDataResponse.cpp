#include "MirelaneApple/api/PairingDataResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(PairingDataResponse,
    field("pairingData", &PairingDataResponse::pairingData));
