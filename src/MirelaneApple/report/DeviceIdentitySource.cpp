#include "MirelaneApple/report/DeviceIdentitySource.h"

#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {

std::expected<std::string, EncodingError> encodeReportForParents(MLReport report,
                                                                 const DeviceIdentitySource& identity) {
    if (!report.deviceName) report.deviceName = identity.deviceDisplayName();
    return wireJSONEncoder().encode(report);
}

}  // namespace mirelane
