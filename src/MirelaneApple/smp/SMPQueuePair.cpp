#include "MirelaneApple/smp/SMPQueuePair.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(SMPQueuePair,
                       field("childToParentQueue", &SMPQueuePair::childToParentQueue),
                       field("parentToChildQueue", &SMPQueuePair::parentToChildQueue),
                       field("sharedSecretBase64", &SMPQueuePair::sharedSecretBase64),
                       optionalField("nativeC2P", &SMPQueuePair::nativeC2P));
