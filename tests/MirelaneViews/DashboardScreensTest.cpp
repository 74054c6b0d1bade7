// The parent dashboard's frame on the offscreen platform, drawn to
// build/screens/dashboard-*.png: the summary page with Competition Mode off
// and on, the activity tabs with the privacy bar on and off, and a plain-text
// label given markup.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>

#include "AppStateSteps.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/dashboard/ActivityTabsView.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/dashboard/ParentSummaryView.h"
#include "Mirelane/views/dashboard/PrivacyToggleBar.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "WindowFixture.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using Section = ParentSummaryVM::Section;
using F = AppState::Field;
using testing::processUntil;

using testing::contains;

class DashboardScreens : public testing::WindowFixture {
protected:
    DashboardScreens() {
        auto executor = std::make_shared<QtMainExecutor>();
        makeState({}, executor);
        filter = testing::quietFilter(executor, store, client.get());
    }
    ~DashboardScreens() override { testing::endAppObjects(view, filter, state, client); }
    MainView& makeView() {
        MainWindowVM::Environment environment = modelEnvironment();
        environment.contentFilter = filter.get();
        return showWindow(std::move(environment), QSize(1000, 800));
    }
    // The widgets have no meta-objects of their own: found by name, then cast.
    template <class T>
    static T* find(QWidget* root, const char* name) {
        for (QWidget* widget : root->findChildren<QWidget*>(name)) {
            if (auto* found = dynamic_cast<T*>(widget)) return found;
        }
        return nullptr;
    }
    ParentSummaryView* summary() { return find<ParentSummaryView>(view.get(), "parentSummary"); }

    testing::EnabledFilterStore store;
    std::shared_ptr<ContentFilterManager> filter;
};

TEST_F(DashboardScreens, SummaryPageWithCompetitionModeOffAndOn) {
    MainView& main = makeView();
    ParentSummaryView* page = summary();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(processUntil([&] { return page->model().filterEnabled(); }));
    auto texts = save(&main, "dashboard-summary");
    for (const char* text : {"Connecting to background service…", "Screen time today", "Competition Mode",
                             "Top blocks today", "Activity today", "Manage rules"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "Restart Chrome"));
    EXPECT_EQ(page->section(Section::healthHeader)->property("cornerRadius").toInt(), 12);
    EXPECT_EQ(page->section(Section::competitionCard)->property("cornerRadius").toInt(), 12);
    EXPECT_EQ(page->findChild<QWidget*>("topBlocksPanel")->property("cornerRadius").toInt(), 10);
    QWidget* column = page->findChild<QWidget*>("summaryColumn");
    EXPECT_LE(column->width(), 1100);
    EXPECT_LE(column->maximumWidth(), 1100);
    // The empty line of a panel is inset like the rows it stands for.
    QLabel* noUsage = page->findChild<QLabel*>("emptyText");
    ASSERT_NE(noUsage, nullptr);
    EXPECT_EQ(noUsage->text(), "No app usage recorded yet today.");
    EXPECT_EQ(noUsage->contentsRect().left(), 14);

    state->update({F::competitionMode, F::chromeRestartPending}, [](auto& f) {
        f.competitionMode = true;
        f.chromeRestartPending = true;
    });
    QApplication::processEvents();
    texts = save(&main, "dashboard-summary-competition");
    for (const char* text : {"Screen time today", "Restart Chrome", "Competition Mode"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    for (const char* text : {"Connecting to background service…", "Top blocks today", "Activity today",
                             "Manage rules"}) {
        EXPECT_FALSE(contains(texts, text)) << text;
    }
    state->update({F::competitionMode}, [](auto& f) { f.competitionMode = false; });
    QApplication::processEvents();
    EXPECT_TRUE(contains(visibleTexts(&main), "Top blocks today"));

    // The rules row opens the rules sheet; Done closes it.
    QTest::mouseClick(page->findChild<QPushButton*>("rulesRow"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return page->rulesSheet() != nullptr; }));
    EXPECT_TRUE(page->model().state().showRules);
    page->rulesSheet()->accept();
    ASSERT_TRUE(processUntil([&] { return !page->model().state().showRules; }));
}

TEST_F(DashboardScreens, DetailsTabsWithThePrivacyBarOnAndOffAndEachReturnBuildsAFreshSummary) {
    MainView& main = makeView();
    QPointer<ParentSummaryView> first = summary();
    ASSERT_TRUE(first);
    main.model().setShowAdvanced(true);
    QApplication::processEvents();
    EXPECT_FALSE(first) << "the summary page outlived the summary";
    auto* tabs = find<ActivityTabsView>(&main, "activityTabs");
    ASSERT_NE(tabs, nullptr);
    PrivacyToggleBar* bar = tabs->privacyBar();
    auto texts = save(&main, "dashboard-details-privacy-on");
    for (const char* text : {"Events", "Web", "Screen Time", "Rules", "Privacy mode", "On", PrivacyToggleBar::kOnText}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_EQ(bar->property("stateColour").toString(), "accent");
    EXPECT_EQ(bar->findChild<QLabel*>("privacyIcon")->property("symbol").toString(), "eye.slash.fill");
    EXPECT_TRUE(bar->toggle()->isChecked());
    {
        // The pill reads as well as any text: white on its filled colour.
        const QImage shot = bar->grab().toImage();
        auto* badge = bar->findChild<QLabel*>("privacyBadge");
        const QColor fill = testing::commonColour(shot, QRect(badge->mapTo(bar, QPoint(0, 0)), badge->size()));
        EXPECT_GE(testing::contrastRatio(testing::drawnTextColour(badge), fill), testing::kLeastTextContrast)
            << fill.name().toStdString();
    }

    bar->toggle()->click();
    QApplication::processEvents();
    EXPECT_EQ(defaults.optionalBoolean(MainWindowVM::kPrivacyModeKey), false);
    EXPECT_FALSE(main.model().state().privacyMode);
    texts = save(&main, "dashboard-details-privacy-off");
    for (const char* text : {"Off", PrivacyToggleBar::kOffText}) EXPECT_TRUE(contains(texts, text)) << text;
    EXPECT_FALSE(contains(texts, "On"));
    EXPECT_EQ(bar->property("stateColour").toString(), "orange");
    EXPECT_EQ(bar->findChild<QLabel*>("privacyIcon")->property("symbol").toString(), "eye");
    EXPECT_NE(bar->findChild<QLabel*>("privacyBadge")->styleSheet().indexOf("150,60,0"), -1);

    // A write from elsewhere reaches the bar.
    ASSERT_TRUE(defaults.setBoolean(MainWindowVM::kPrivacyModeKey, true));
    ASSERT_TRUE(processUntil([&] { return bar->privacyMode(); }));
    EXPECT_TRUE(bar->toggle()->isChecked());

    // Rules has no bar; the others do.
    QTest::mouseClick(tabs->tabButton(3), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(main.model().state().selectedTab, 3);
    EXPECT_FALSE(bar->isVisibleTo(&main));
    QTest::mouseClick(tabs->tabButton(1), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(bar->isVisibleTo(&main));

    main.model().setShowAdvanced(false);
    QApplication::processEvents();
    ASSERT_NE(summary(), nullptr);
    EXPECT_TRUE(summary()->isVisibleTo(&main));
    EXPECT_FALSE(summary()->model().state().showRules);
}

TEST_F(DashboardScreens, PlainTextLabelsShowMarkupAsWritten) {
    QWidget holder;
    QLabel* plain = dashboard::plainLabel("<b>x</b>", &holder);
    QLabel rich("<b>x</b>");
    rich.setTextFormat(Qt::RichText);
    holder.resize(200, 60);
    holder.show();
    QApplication::processEvents();
    testing::saveScreen(&holder, "dashboard-plain-label");
    EXPECT_EQ(plain->textFormat(), Qt::PlainText);
    EXPECT_TRUE(contains(visibleTexts(&holder), "<b>x</b>"));
    // Drawn as seven characters, not as one bold one.
    EXPECT_GT(plain->sizeHint().width(), rich.sizeHint().width() * 3);

    auto* box = dashboard::plainMessageBox("<i>t</i>", "<b>x</b>", "<a href='x'>y</a>", &holder);
    for (QLabel* label : box->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "<b>x</b>");
    delete box;
}

}  // namespace
}  // namespace mirelane
