#include "MirelaneApple/wire/MLDeviceRegistration.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(MLDeviceRegistration,
                       field("publicKey", &MLDeviceRegistration::publicKey),
                       field("deviceType", &MLDeviceRegistration::deviceType),
                       field("osVersion", &MLDeviceRegistration::osVersion),
                       field("appVersion", &MLDeviceRegistration::appVersion));
