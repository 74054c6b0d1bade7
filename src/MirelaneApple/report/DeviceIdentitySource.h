#pragma once

// What the report records take from the daemon, in the least form they need.
// The daemon's state and its report sender implement these; the library only
// names them so that reports can be completed and encoded the same way by
// every sender.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/report/MLReport.h"

namespace mirelane {

// The Mac's display name as reports carry it: the child's name followed by
// "'s " and the Mac's model family when the child's name is known and not
// empty; else the stored device name (even an empty one); else the host's
// localized name; else "Mac". Never fails. The daemon's state implements it.
class DeviceIdentitySource {
public:
    virtual ~DeviceIdentitySource() = default;
    virtual std::string deviceDisplayName() const = 0;
};

// The daemon's report sender as report builders see it: seals the report for
// one parent (parentKey) or every paired parent (absent) and sends it, with an
// optional time-to-live in seconds. Gives nothing; failures are its to log.
class ReportSending {
public:
    virtual ~ReportSending() = default;
    virtual void encryptAndSend(MLReport report, std::optional<std::string> parentKey = std::nullopt,
                                std::optional<std::int64_t> ttlSeconds = std::nullopt) = 0;
};

// The bytes a sender seals for a parent: the report with its deviceName filled
// in from the source when absent (a present one, even empty, is kept), encoded
// with wireJSONEncoder.
std::expected<std::string, EncodingError> encodeReportForParents(MLReport report,
                                                                 const DeviceIdentitySource& identity);

}  // namespace mirelane
