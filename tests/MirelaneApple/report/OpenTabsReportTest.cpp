#include "MirelaneApple/report/OpenTabsReport.h"

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::at;
using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;

TabEntry fullTab() {
    return TabEntry{"t7",   "Chrome", "www.youtube.com", "https://www.youtube.com/watch?v=1",
                    "Work", "Video",  at("2026-06-10T05:00:00Z"), 3,
                    TabEntry::Fidelity::confirmed, 120};
}
constexpr const char* kFullTab =
    R"({"browser":"Chrome","dwellSeconds":120,"fidelity":"confirmed","host":"www.youtube.com",)"
    R"("openedAt":"2026-06-10T05:00:00Z","profile":"Work","tabId":"t7","title":"Video",)"
    R"("url":"https://www.youtube.com/watch?v=1","windowId":3})";

TEST(AlertReportRecords, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<TimeLimitReport>{
        {"Roblox", 60, 61}, R"({"appName":"Roblox","limitMinutes":60,"usedMinutes":61})",
        {"appName", "limitMinutes", "usedMinutes"}, {}});

    checkRecord(RecordCase<ScreenTimeStatusReport>{
        {true, "downtime", at("2026-06-10T20:00:00Z"), 150, 160, 0, at("2026-06-11T07:00:00Z"),
         at("2026-06-10T21:00:00Z"), false, true},
        R"({"budgetMinutes":150,"configured":true,"downtimeEndsAt":"2026-06-11T07:00:00Z",)"
        R"("grantedUntil":"2026-06-10T21:00:00Z","kidActive":false,"lockdownActive":true,)"
        R"("lockedSince":"2026-06-10T20:00:00Z","minutesRemaining":0,"reason":"downtime","usedMinutes":160})",
        {"lockdownActive", "usedMinutes"},
        {opt("reason", &ScreenTimeStatusReport::reason), opt("lockedSince", &ScreenTimeStatusReport::lockedSince),
         opt("budgetMinutes", &ScreenTimeStatusReport::budgetMinutes),
         opt("minutesRemaining", &ScreenTimeStatusReport::minutesRemaining),
         opt("downtimeEndsAt", &ScreenTimeStatusReport::downtimeEndsAt),
         opt("grantedUntil", &ScreenTimeStatusReport::grantedUntil),
         opt("kidActive", &ScreenTimeStatusReport::kidActive), opt("configured", &ScreenTimeStatusReport::configured)}});

    checkRecord(RecordCase<SiteAttentionReport>{
        {"www.youtube.com", 0, 0, "video", "YouTube", "blocking www.youtube.com also blocks its other sections", 0,
         "/shorts", true},
        R"({"autoCloseSupported":true,"blurb":"blocking www.youtube.com also blocks its other sections",)"
        R"("category":"video","host":"www.youtube.com","label":"YouTube","minutesToday":0,"routeURL":"/shorts",)"
        R"("thresholdMinutes":0,"visitCountToday":0})",
        {"host", "minutesToday", "thresholdMinutes"},
        {opt("category", &SiteAttentionReport::category), opt("label", &SiteAttentionReport::label),
         opt("blurb", &SiteAttentionReport::blurb), opt("visitCountToday", &SiteAttentionReport::visitCountToday),
         opt("routeURL", &SiteAttentionReport::routeURL),
         opt("autoCloseSupported", &SiteAttentionReport::autoCloseSupported)}});

    checkRecord(RecordCase<SysextApprovalAlert>{
        {"1.0.1", "1.0.2"}, R"({"currentVersion":"1.0.1","newVersion":"1.0.2"})", {"newVersion"},
        {opt("currentVersion", &SysextApprovalAlert::currentVersion)}});

    checkRecord(RecordCase<TabEntry>{
        fullTab(), kFullTab, {"tabId", "browser", "host", "url", "fidelity"},
        {opt("profile", &TabEntry::profile), opt("title", &TabEntry::title), opt("openedAt", &TabEntry::openedAt),
         opt("windowId", &TabEntry::windowId), opt("dwellSeconds", &TabEntry::dwellSeconds)}});

    checkRecord(RecordCase<OpenTabsReport>{
        {{fullTab()}, 95, OpenTabsReport::Trigger::longSession, at("2026-06-10T05:30:00Z")},
        std::string(R"({"sessionMinutes":95,"snapshotAt":"2026-06-10T05:30:00Z","tabs":[)") + kFullTab +
            R"(],"triggeredBy":"longSession"})",
        {"tabs", "triggeredBy", "snapshotAt"},
        {opt("sessionMinutes", &OpenTabsReport::sessionMinutes)}});
}

TEST(AlertReportRecords, FalseAndZeroAreWrittenNotLeftOut) {
    ScreenTimeStatusReport idle{};
    idle.usedMinutes = 12;
    idle.kidActive = false;
    idle.configured = false;
    EXPECT_EQ(encoded(idle), R"({"configured":false,"kidActive":false,"lockdownActive":false,"usedMinutes":12})");

    EXPECT_EQ(encoded(SysextApprovalAlert{std::nullopt, "1.0.2"}), R"({"newVersion":"1.0.2"})");
}

TEST(AlertReportRecords, TabEntryWithOnlyRequiredFieldsAndLaterDwell) {
    TabEntry tab{"t1", "Safari", "example.com", "https://example.com/"};
    tab.fidelity = TabEntry::Fidelity::approx;
    EXPECT_EQ(encoded(tab),
              R"({"browser":"Safari","fidelity":"approx","host":"example.com","tabId":"t1","url":"https://example.com/"})");
    tab.dwellSeconds = 30;
    EXPECT_EQ(encoded(tab), R"({"browser":"Safari","dwellSeconds":30,"fidelity":"approx","host":"example.com",)"
                            R"("tabId":"t1","url":"https://example.com/"})");
}

TEST(AlertReportRecords, ClosedSetsTakeOnlyTheirExactTexts) {
    EXPECT_EQ(fromWireText<OpenTabsReport::Trigger>("requested"), OpenTabsReport::Trigger::requested);
    EXPECT_EQ(fromWireText<OpenTabsReport::Trigger>("longSession"), OpenTabsReport::Trigger::longSession);
    EXPECT_EQ(fromWireText<TabEntry::Fidelity>("confirmed"), TabEntry::Fidelity::confirmed);
    EXPECT_EQ(fromWireText<TabEntry::Fidelity>("approx"), TabEntry::Fidelity::approx);
    EXPECT_EQ(wireText(OpenTabsReport::Trigger::longSession), "longSession");
    EXPECT_EQ(wireText(TabEntry::Fidelity::approx), "approx");

    const std::string reportHead = R"({"tabs":[],"snapshotAt":"2026-06-10T05:30:00Z","triggeredBy":)";
    for (const char* bad : {R"("longsession")", R"("long_session")", R"("LongSession")", R"("")"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fromWireText<OpenTabsReport::Trigger>(nlohmann::json::parse(bad).get<std::string>()));
        auto r = wireJSONDecoder().decode<OpenTabsReport>(reportHead + bad + "}");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(r.error().codingPath, std::vector<std::string>{"triggeredBy"});
        EXPECT_NE(r.error().description.find(nlohmann::json::parse(bad).get<std::string>()), std::string::npos);
    }
    auto asNumber = wireJSONDecoder().decode<OpenTabsReport>(reportHead + "1}");
    ASSERT_FALSE(asNumber.has_value());
    EXPECT_EQ(asNumber.error().kind, DecodingError::Kind::typeMismatch);

    // A tab of the report whose fidelity names no value fails with the tab's index in the path.
    auto badTab = wireJSONDecoder().decode<OpenTabsReport>(
        R"({"tabs":[{"tabId":"1","browser":"b","host":"h","url":"u","fidelity":"approximate"}],)"
        R"("snapshotAt":"2026-06-10T05:30:00Z","triggeredBy":"requested"})");
    ASSERT_FALSE(badTab.has_value());
    EXPECT_EQ(badTab.error().kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(badTab.error().codingPath, (std::vector<std::string>{"tabs", "Index 0", "fidelity"}));
}

TEST(AlertReportRecords, TimeLimitReportReadsMembersInAnyOrder) {
    auto r = wireJSONDecoder().decode<TimeLimitReport>(
        R"({"usedMinutes":75,"extra":[1,2],"appName":"Roblox","limitMinutes":60})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->appName, "Roblox");
    EXPECT_EQ(r->limitMinutes, 60);
    EXPECT_EQ(r->usedMinutes, 75);
}

}  // namespace
}  // namespace mirelane
