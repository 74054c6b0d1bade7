#include "MirelaneApple/activity/ScreenTimeSnapshot.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelanePlatform/base/Paths.h"

using namespace mirelane;

std::filesystem::path ScreenTimeSnapshot::path() { return Paths::appSupport() / "screen_time_knowledgec.json"; }

MIRELANE_RECORD_CODING(ScreenTimeSnapshot::UserUsage,
    field("total_minutes", &ScreenTimeSnapshot::UserUsage::totalMinutes),
    field("app_minutes", &ScreenTimeSnapshot::UserUsage::appMinutes));

MIRELANE_RECORD_CODING(ScreenTimeSnapshot,
    field("snapshot_at", &ScreenTimeSnapshot::snapshotAt),
    field("day", &ScreenTimeSnapshot::day),
    field("fda_blocked", &ScreenTimeSnapshot::fdaBlocked),
    field("schema_ok", &ScreenTimeSnapshot::schemaOK),
    field("users", &ScreenTimeSnapshot::users));
