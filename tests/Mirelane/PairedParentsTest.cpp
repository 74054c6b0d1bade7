// How the main window names its paired parents (strip badges and header
// badge) and which entries its gear menu holds.

#include <gtest/gtest.h>

#include "Mirelane/viewmodels/mainwindow/AppMenu.h"
#include "Mirelane/viewmodels/mainwindow/PairedParents.h"

namespace mirelane {
namespace {

using P = AppState::PairedParentInfo;
using A = AppMenuEntry::Action;

TEST(PairedParents, LabelsAndEmojiByPosition) {
    const std::vector<P> parents = {
        {"k1", std::nullopt, std::nullopt},
        {"k2", std::string(""), std::string("")},
        {"k3", std::string("Mum"), std::string("🦊")},
        {"k4", std::string("<b>Dad</b>"), std::nullopt},
    };
    const std::vector<ParentBadge> expected = {
        {"k1", "👤", "Parent 1"},
        {"k2", "", "Parent 2"},  // an empty name is labelled by position; an empty emoji shows nothing
        {"k3", "🦊", "Mum"},
        {"k4", "👤", "<b>Dad</b>"},
    };
    EXPECT_EQ(parentBadges(parents), expected);
    EXPECT_EQ(parentBadges({}), std::vector<ParentBadge>{});
    EXPECT_STREQ(kParentBadgeTooltip, "Click to view Ed25519 public key");
}

TEST(PairedParents, HeaderBadge) {
    struct Case {
        const char* name;
        std::vector<P> parents;
        HeaderParentBadge expected;
    };
    const std::vector<Case> cases = {
        {"paired, list still empty", {}, {std::nullopt, "Paired", std::nullopt}},
        {"one parent: no pill", {{"a", std::string("Mum"), std::string("🦊")}}, {"🦊", "Mum", std::nullopt}},
        {"three parents: the first and +2",
         {{"a", std::nullopt, std::nullopt}, {"b", std::string("Dad"), std::string("🐻")}, {"c", std::nullopt, {}}},
         {"👤", "Parent 1", "+2"}},
        {"an empty first name and emoji", {{"a", std::string(""), std::string("")}, {"b", {}, {}}}, {"", "Parent 1", "+1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(headerParentBadge(c.parents), c.expected) << c.name;
}

TEST(PairedParents, SelectedKeyIsListedOnlyWhileItsParentIs) {
    const std::vector<P> parents = {{"k1", {}, {}}, {"k2", {}, {}}};
    EXPECT_TRUE(listsParentKey(parents, std::string("k2")));
    EXPECT_FALSE(listsParentKey(parents, std::string("k3")));
    EXPECT_FALSE(listsParentKey(parents, std::nullopt));
    EXPECT_FALSE(listsParentKey({}, std::string("k1")));
}

std::vector<std::string> titles(const std::vector<AppMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.action == A::divider ? "---" : e.title + " [" + e.symbol + "]");
    return out;
}

TEST(AppMenu, EntriesByUpdateAndCheckState) {
    EXPECT_EQ(titles(appMenuEntries(false, false)),
              (std::vector<std::string>{"Check for Updates… [arrow.down.circle]", "Help & Support [questionmark.circle]",
                                        "---", "About Mirelane [info.circle]", "---", "Uninstall Mirelane… [trash]"}));
    // While a check runs the entry reads "Checking…" and cannot be chosen.
    const auto checking = appMenuEntries(false, true);
    EXPECT_EQ(checking[0].title, "Checking…");
    EXPECT_FALSE(checking[0].enabled);
    EXPECT_TRUE(appMenuEntries(false, false)[0].enabled);
    // A known update: no update entry, the menu begins with support.
    for (bool running : {false, true}) {
        const auto entries = appMenuEntries(true, running);
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[0].action, A::helpAndSupport);
    }
    // Only the uninstall entry is destructive.
    for (const auto& e : appMenuEntries(false, false)) EXPECT_EQ(e.destructive, e.action == A::uninstall) << e.title;
}

}  // namespace
}  // namespace mirelane
