#include "Mirelane/core/CoordinationSnapshot.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {
constexpr std::uint64_t kMaxFileBytes = 1u << 20;
}

std::filesystem::path CoordinationSnapshot::defaultFile() { return Paths::appSupport() / "coordination-state.json"; }

std::optional<CoordinationSnapshot> CoordinationSnapshot::read(const std::filesystem::path& file) {
    auto text = files::readFile(file, kMaxFileBytes);
    if (!text) return std::nullopt;
    auto decoded = daemonStateJSONDecoder().decode<CoordinationSnapshot>(*text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

}  // namespace mirelane

using C = mirelane::CoordinationSnapshot;

MIRELANE_RECORD_CODING(CoordinationSnapshot,
    field("isSetupComplete", &C::isSetupComplete),
    optionalField("kidName", &C::kidName),
    optionalField("kidAccountUsername", &C::kidAccountUsername),
    field("isPaired", &C::isPaired),
    field("pairedParentCount", &C::pairedParentCount),
    field("pairedParentDisplayNames", &C::pairedParentDisplayNames),
    field("competitionMode", &C::competitionMode),
    optionalField("competitionModeExpiresAt", &C::competitionModeExpiresAt),
    field("anyDebugDisarmed", &C::anyDebugDisarmed),
    field("marketingVersion", &C::marketingVersion),
    field("buildNumber", &C::buildNumber),
    field("writtenAt", &C::writtenAt));
