// Each screen and main state rendered by the real widgets: the visible texts
// are checked and the picture is left in build/screens/<screen>-<state>.png.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <algorithm>

#include "Mirelane/views/StartingView.h"
#include "Mirelane/views/ViewText.h"
#include "QtTestApp.h"

namespace mirelane {
namespace {

using testing::contains;

// Shows the widget at the window's size, lets it lay out, saves its picture.
std::vector<std::string> render(QWidget& widget, const std::string& name) {
    widget.resize(900, 950);
    widget.show();
    QApplication::processEvents();
    const auto file = testing::screensFolder() / (name + ".png");
    std::filesystem::remove(file);
    EXPECT_TRUE(savePNG(&widget, file));
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    return visibleTexts(&widget);
}

const std::string kTitle = "Starting Mirelane\u2026";
const std::string kWaiting = "Waiting for the Mirelane daemon to come online\u2026";
const std::string kNotResponding = "Mirelane background service isn't responding";
const std::string kCommand = "sudo launchctl kickstart -k system/local.mirelane.mac.daemon";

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
        StartingView view([&](std::function<void()> done) {
            ++retries;
            finishRetry = std::move(done);
        });
        view.setState(c.reachable, c.attempt);
        if (c.pressRetry) {
            view.pressRetry();
            view.pressRetry();  // disabled while retrying: no second retry
            EXPECT_EQ(retries, 1);
        }
        const auto texts = render(view, c.name);
        for (const auto& t : c.shown) EXPECT_TRUE(contains(texts, t)) << t;
        for (const auto& t : c.hidden) EXPECT_FALSE(contains(texts, t)) << t;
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
        }
    }
}

}  // namespace
}  // namespace mirelane
