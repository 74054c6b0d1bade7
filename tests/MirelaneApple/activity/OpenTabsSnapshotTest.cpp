#include "MirelaneApple/activity/OpenTabsSnapshot.h"

#include <gtest/gtest.h>

#include "MirelaneApple/RecordCheck.h"
#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {
namespace {

using testing::checkRecord;
using testing::opt;
using testing::RecordCase;

DetailSnapshot::SnapshotTab fullTab() {
    return {"com.google.Chrome-42", "com.google.Chrome", "Default", "example.com", "https://www.example.com/a",
            "Example", 1'767'225'000, 7, "approx"};
}
constexpr const char* kFullTab =
    R"({"browser":"com.google.Chrome","fidelity":"approx","host":"example.com","opened_at":1767225000,)"
    R"("profile":"Default","tab_id":"com.google.Chrome-42","title":"Example","url":"https://www.example.com/a",)"
    R"("window_id":7})";

TEST(OpenTabsSnapshotRecords, KeysAreTheFilesOwnSortedAndCompact) {
    checkRecord(RecordCase<OpenTabsSnapshot>{
        {1'767'225'600, {"example.com"}, {"example.com", "khanacademy.org"}, {}, true},
        R"({"fda_blocked":true,"open_hosts":["example.com"],"recent_30m_hosts":[],"snapshot_at":1767225600,)"
        R"("today_hosts":["example.com","khanacademy.org"]})",
        {"snapshot_at", "open_hosts", "today_hosts", "recent_30m_hosts"},
        {opt("fda_blocked", &OpenTabsSnapshot::fdaBlocked)}});

    checkRecord(RecordCase<DetailSnapshot::SnapshotTab>{
        fullTab(), kFullTab, {"tab_id", "browser", "host", "url", "fidelity"},
        {opt("profile", &DetailSnapshot::SnapshotTab::profile), opt("title", &DetailSnapshot::SnapshotTab::title),
         opt("opened_at", &DetailSnapshot::SnapshotTab::openedAt),
         opt("window_id", &DetailSnapshot::SnapshotTab::windowId)}});

    checkRecord(RecordCase<DetailSnapshot>{
        {1'767'225'600, {fullTab()}, false},
        std::string(R"({"fda_blocked":false,"snapshot_at":1767225600,"tabs":[)") + kFullTab + "]}",
        {"snapshot_at", "tabs"},
        {opt("fda_blocked", &DetailSnapshot::fdaBlocked)}});
}

TEST(OpenTabsSnapshotRecords, AValueOfTheWrongTypeMakesTheFileUndecodable) {
    const std::string hosts = R"("open_hosts":[],"today_hosts":[],"recent_30m_hosts":[])";
    const std::string tab = R"("tab_id":"t","browser":"b","host":"h","url":"u","fidelity":"approx")";
    struct Case {
        const char* name;
        std::string text;
        bool isDetail;
    };
    const std::vector<Case> cases = {
        {"time with a fraction", R"({"snapshot_at":1767225600.5,)" + hosts + "}", false},
        {"time as text", R"({"snapshot_at":"1767225600",)" + hosts + "}", false},
        {"a host that is a number", R"({"snapshot_at":1,"open_hosts":[1],"today_hosts":[],"recent_30m_hosts":[]})",
         false},
        {"host list as text", R"({"snapshot_at":1,"open_hosts":"a.com","today_hosts":[],"recent_30m_hosts":[]})",
         false},
        {"flag as text", R"({"snapshot_at":1,"fda_blocked":"false",)" + hosts + "}", false},
        {"not an object", R"([1,2])", false},
        {"opening time with a fraction", R"({"snapshot_at":1,"tabs":[{)" + tab + R"(,"opened_at":2.5}]})", true},
        {"window id as text", R"({"snapshot_at":1,"tabs":[{)" + tab + R"(,"window_id":"3"}]})", true},
        {"browser null",
         R"({"snapshot_at":1,"tabs":[{"tab_id":"t","browser":null,"host":"h","url":"u","fidelity":"approx"}]})", true},
        {"tabs as an object", R"({"snapshot_at":1,"tabs":{}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isDetail) {
            EXPECT_FALSE(plainJSONDecoder().decode<DetailSnapshot>(c.text).has_value());
        } else {
            EXPECT_FALSE(plainJSONDecoder().decode<OpenTabsSnapshot>(c.text).has_value());
        }
    }
    // A whole number written with a zero fraction is still a whole number.
    auto whole = plainJSONDecoder().decode<OpenTabsSnapshot>(R"({"snapshot_at":1767225600.0,)" + hosts + "}");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->snapshotAt, 1'767'225'600);
}

}  // namespace
}  // namespace mirelane
