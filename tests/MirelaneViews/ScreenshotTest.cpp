// Each screen and main state rendered by the real widgets: the visible texts
// are checked and the picture is left in build/screens/<screen>-<state>.png.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "Mirelane/views/StartingView.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"
#include "QtTestApp.h"
#include "ScreenShots.h"

namespace mirelane {
namespace {

using testing::contains;

// Shows the widget at the window's size, lets it lay out, saves its picture.
std::vector<std::string> render(QWidget& widget, const std::string& name) {
    if (widget.size() == QSize(640, 480) || !widget.testAttribute(Qt::WA_Resized)) widget.resize(900, 950);
    widget.show();
    return testing::saveScreenTexts(&widget, name);
}

const std::string kTitle = "Starting Mirelane\u2026";
const std::string kWaiting = "Waiting for the Mirelane daemon to come online\u2026";
const std::string kNotResponding = "Mirelane background service isn't responding";
const std::string kCommand = "sudo systemctl restart mirelaned.service";

TEST(Screens, StartingViewStates) {
    testing::qtApp();
    struct Case {
        const char* name;
        std::optional<bool> reachable;
        std::int64_t attempt;
        bool pressRetry;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    const std::vector<Case> cases = {
        {"starting-progress", std::nullopt, 1, false, {kTitle}, {kWaiting, kNotResponding, "Retry"}},
        {"starting-waiting", std::nullopt, 2, false, {kTitle, kWaiting}, {kNotResponding, "Retry"}},
        {"starting-not-responding", false, 13, false,
         {kNotResponding,
          "The mirelaned daemon didn't answer within 30 seconds. Your settings are intact \u2014 this is a "
          "service-not-running condition, not a setup problem.",
          "Try restarting the service:", kCommand, "Retry"},
         {kTitle, kWaiting, "Retrying\u2026"}},
        {"starting-retrying", false, 13, true, {kNotResponding, "Retrying\u2026"}, {"Retry", kTitle}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int retries = 0;
        std::function<void()> finishRetry;
        StartingView view(
            [&](std::function<void()> done) {
                ++retries;
                finishRetry = std::move(done);
            },
            kCommand);
        view.setState(c.reachable, c.attempt);
        if (c.pressRetry) {
            view.pressRetry();
            view.pressRetry();  // disabled while retrying: no second retry
            EXPECT_EQ(retries, 1);
        }
        const auto texts = render(view, c.name);
        for (const auto& t : c.shown) EXPECT_TRUE(contains(texts, t)) << t;
        for (const auto& t : c.hidden) EXPECT_FALSE(contains(texts, t)) << t;
        // Every text in the app's own sans font, the titles too (the command
        // to type stays in the fixed font).
        for (QLabel* label : view.findChildren<QLabel*>()) {
            if (label->objectName() == "restartCommand") continue;
            EXPECT_EQ(label->font().family(), QApplication::font().family()) << label->text().toStdString();
        }
        if (c.pressRetry) {
            auto* button = view.findChild<QPushButton*>();
            ASSERT_NE(button, nullptr);
            EXPECT_FALSE(button->isEnabled());
            finishRetry();
            EXPECT_TRUE(button->isEnabled());
            EXPECT_EQ(button->text().toStdString(), "Retry");
        }
        if (c.reachable == false) {
            auto* command = view.findChild<QLabel*>("restartCommand");
            ASSERT_NE(command, nullptr);
            EXPECT_TRUE(command->textInteractionFlags() & Qt::TextSelectableByMouse);
            // The system's own command, whole.
            EXPECT_EQ(command->text().toStdString(), kCommand);
            EXPECT_FALSE(command->wordWrap());
        }
    }
}

// A value longer than its line wraps between words and inside a word that
// does not fit, keeping every character on screen.
TEST(Screens, DetailValuesWrapInsideWordsThatDoNotFit) {
    testing::qtApp();
    const QString longDomain = "averyveryverylongsubdomain.of.a-blocked-example.test";
    for (int width : {220, 300, 600}) {
        SCOPED_TRACE(width);
        QWidget holder;
        auto* column = new QVBoxLayout(&holder);
        column->addWidget(enforcementDetailRow("Custom block rules:", longDomain, &holder));
        column->addWidget(enforcementDetailRow("Always blocked:", "adult, gambling, gaming, malware", &holder));
        column->addStretch(1);
        holder.resize(width, 200);
        auto texts = render(holder, "details-long-value-" + std::to_string(width));
        EXPECT_TRUE(contains(texts, longDomain.toStdString()));
        auto* value = holder.findChild<QLabel*>("detailValue");
        ASSERT_NE(value, nullptr);
        const int lineHeight = value->fontMetrics().height();
        // Narrow rows need more than one line for the domain; wide ones do not.
        if (width < 400) EXPECT_GT(value->height(), lineHeight * 3 / 2);
        else EXPECT_LT(value->height(), lineHeight * 3 / 2);
    }
}

}  // namespace
}  // namespace mirelane
