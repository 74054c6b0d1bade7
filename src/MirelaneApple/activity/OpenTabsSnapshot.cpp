#include "MirelaneApple/activity/OpenTabsSnapshot.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelanePlatform/base/Paths.h"

using namespace mirelane;

std::filesystem::path OpenTabsSnapshot::path() { return Paths::appSupport() / "open_tabs.json"; }
std::filesystem::path DetailSnapshot::path() { return Paths::appSupport() / "open_tabs_detail.json"; }

MIRELANE_RECORD_CODING(OpenTabsSnapshot,
    field("snapshot_at", &OpenTabsSnapshot::snapshotAt),
    field("open_hosts", &OpenTabsSnapshot::openHosts),
    field("today_hosts", &OpenTabsSnapshot::todayHosts),
    field("recent_30m_hosts", &OpenTabsSnapshot::recent30mHosts),
    optionalField("fda_blocked", &OpenTabsSnapshot::fdaBlocked),
    optionalField("incomplete", &OpenTabsSnapshot::incomplete));

MIRELANE_RECORD_CODING(DetailSnapshot::SnapshotTab,
    field("tab_id", &DetailSnapshot::SnapshotTab::tabId),
    field("browser", &DetailSnapshot::SnapshotTab::browser),
    optionalField("profile", &DetailSnapshot::SnapshotTab::profile),
    field("host", &DetailSnapshot::SnapshotTab::host),
    field("url", &DetailSnapshot::SnapshotTab::url),
    optionalField("title", &DetailSnapshot::SnapshotTab::title),
    optionalField("opened_at", &DetailSnapshot::SnapshotTab::openedAt),
    optionalField("window_id", &DetailSnapshot::SnapshotTab::windowId),
    field("fidelity", &DetailSnapshot::SnapshotTab::fidelity));

MIRELANE_RECORD_CODING(DetailSnapshot,
    field("snapshot_at", &DetailSnapshot::snapshotAt),
    field("tabs", &DetailSnapshot::tabs),
    optionalField("fda_blocked", &DetailSnapshot::fdaBlocked));
