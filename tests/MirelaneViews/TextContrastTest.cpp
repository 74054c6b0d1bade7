// The screenshot check that measures each text against the pixels painted
// behind it: small windows with one text each, drawn offscreen, in the ways
// a view can get a colour wrong (a faded palette role, a translucent tint
// over a parent, a disabled state, a tint an ancestor paints) and right.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "QtTestApp.h"
#include "ScreenShots.h"

namespace mirelane {
namespace {

using testing::lowContrastTexts;

struct Drawn {
    std::unique_ptr<QWidget> window;
    std::vector<std::string> low;
};

// A window holding what `fill` puts in its column, drawn and measured.
Drawn drawnWindow(const std::function<void(QWidget*, QVBoxLayout*)>& fill) {
    testing::qtApp();
    Drawn out{std::make_unique<QWidget>(), {}};
    auto* column = new QVBoxLayout(out.window.get());
    fill(out.window.get(), column);
    out.window->resize(320, 160);
    out.window->show();
    QApplication::processEvents();
    out.low = lowContrastTexts(out.window.get(), out.window->grab().toImage());
    return out;
}

QLabel* textLabel(const char* name, const char* text, QWidget* parent, QLayout* layout) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    layout->addWidget(label);
    return label;
}

bool names(const std::vector<std::string>& low, const std::string& name) {
    for (const std::string& line : low) {
        if (line.rfind(name + " '", 0) == 0) return true;
    }
    return false;
}

TEST(TextContrast, PassesTextThatReadsAndNamesTextThatDoesNot) {
    struct Case {
        const char* what;
        std::function<void(QWidget*, QVBoxLayout*)> fill;
        bool low;
    };
    const std::vector<Case> cases = {
        {"the window's own text", [](QWidget* w, QVBoxLayout* c) { textLabel("probe", "Protected", w, c); }, false},
        // The style's own placeholder colour (the text at half opacity); the
        // app's palette now gives placeholders the secondary colour instead.
        {"half-transparent text for a message",
         [](QWidget* w, QVBoxLayout* c) {
             QLabel* label = textLabel("probe", "Waiting for the daemon", w, c);
             QPalette palette = label->palette();
             QColor faded = palette.color(QPalette::WindowText);
             faded.setAlpha(128);
             palette.setColor(QPalette::WindowText, faded);
             label->setPalette(palette);
         },
         true},
        {"bright orange on white",
         [](QWidget* w, QVBoxLayout* c) {
             textLabel("probe", "blocked", w, c)->setStyleSheet("color: rgb(255,149,0); background: white;");
         },
         true},
        {"grey text on a dark tint a parent frame paints",
         [](QWidget* w, QVBoxLayout* c) {
             auto* card = new QFrame(w);
             card->setObjectName("card");
             card->setStyleSheet("QFrame#card { background: rgba(150,60,0,160); }");
             auto* inner = new QVBoxLayout(card);
             textLabel("probe", "Administrator", card, inner)->setStyleSheet("color: rgb(92,92,96);");
             c->addWidget(card);
         },
         true},
        {"the same grey on the window itself",
         [](QWidget* w, QVBoxLayout* c) {
             textLabel("probe", "Administrator", w, c)->setStyleSheet("color: rgb(92,92,96);");
         },
         false},
        {"a light tint of the text's own colour",
         [](QWidget* w, QVBoxLayout* c) {
             textLabel("probe", "Update available", w, c)
                 ->setStyleSheet("color: rgb(0,88,184); background: rgba(0,88,184,40);");
         },
         false},
        {"a disabled button's faded white on a faded fill",
         [](QWidget* w, QVBoxLayout* c) {
             auto* button = new QPushButton("Downloading", w);
             button->setObjectName("probe");
             button->setStyleSheet("QPushButton { background: rgb(0,88,184); color: white; border: none; }"
                                   "QPushButton:disabled { background: rgba(0,88,184,110);"
                                   " color: rgba(255,255,255,200); }");
             button->setEnabled(false);
             c->addWidget(button);
         },
         true},
        {"the same button enabled",
         [](QWidget* w, QVBoxLayout* c) {
             auto* button = new QPushButton("Install", w);
             button->setObjectName("probe");
             button->setStyleSheet("QPushButton { background: rgb(0,88,184); color: white; border: none; }");
             c->addWidget(button);
         },
         false},
        {"3.5:1 grey in ordinary text",
         [](QWidget* w, QVBoxLayout* c) {
             textLabel("probe", "caption", w, c)->setStyleSheet("color: rgb(128,128,128); background: white;");
         },
         true},
        {"3.5:1 grey in large text",
         [](QWidget* w, QVBoxLayout* c) {
             QLabel* label = textLabel("probe", "Title", w, c);
             label->setStyleSheet("color: rgb(128,128,128); background: white;");
             QFont font = label->font();
             font.setPixelSize(26);
             label->setFont(font);
         },
         false},
        {"a label under a dimming layer drawn over it",
         [](QWidget* w, QVBoxLayout* c) {
             textLabel("probe", "behind the alert", w, c);
             auto* dim = new QWidget(w);
             dim->setObjectName("dim");
             dim->setAttribute(Qt::WA_StyledBackground, true);
             dim->setStyleSheet("QWidget#dim { background: rgba(0,0,0,200); }");
             dim->setGeometry(0, 0, 320, 160);
             dim->raise();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Drawn drawn = drawnWindow(c.fill);
        EXPECT_EQ(names(drawn.low, "probe"), c.low) << ::testing::PrintToString(drawn.low);
    }
}

// A window that leaves its background translucent shows the screen under it:
// its text is measured against that (black), not against the tint's colour.
TEST(TextContrast, AWindowLeftTranslucentIsMeasuredOverTheScreen) {
    for (const bool opaque : {false, true}) {
        SCOPED_TRACE(opaque ? "opaque" : "translucent");
        const Drawn drawn = drawnWindow([opaque](QWidget* w, QVBoxLayout* c) {
            w->setObjectName("banner");
            w->setAttribute(Qt::WA_StyledBackground, true);
            w->setStyleSheet(opaque ? "#banner { background: rgb(230,238,247); }"
                                    : "#banner { background: rgba(0,88,184,26); }");
            textLabel("probe", "Update available", w, c);
        });
        EXPECT_EQ(names(drawn.low, "probe"), !opaque) << ::testing::PrintToString(drawn.low);
    }
}

// A menu's entries are measured too, each in its state's colour.
TEST(TextContrast, MenuEntriesInTheirStatesColours) {
    testing::qtApp();
    QMenu menu;
    QPalette faded = menu.palette();
    faded.setColor(QPalette::Disabled, QPalette::Text, QColor(190, 190, 190));
    menu.setPalette(faded);
    menu.addAction("Help");
    menu.addAction("Checking")->setEnabled(false);
    menu.popup(QPoint(0, 0));
    QApplication::processEvents();
    const auto low = lowContrastTexts(&menu, menu.grab().toImage());
    ASSERT_EQ(low.size(), 1u) << ::testing::PrintToString(low);
    EXPECT_EQ(low[0].rfind("menu entry 'Checking' ", 0), 0u) << low[0];
    menu.close();
}

// The line names the text and both colours as measured: the tint composed
// over the window's own background, not the tint's colour alone.
TEST(TextContrast, ReportsTheComposedBackground) {
    const Drawn drawn = drawnWindow([](QWidget* w, QVBoxLayout* c) {
        auto* card = new QFrame(w);
        card->setObjectName("card");
        card->setStyleSheet("QFrame#card { background: rgba(150,60,0,160); }");
        auto* inner = new QVBoxLayout(card);
        textLabel("probe", "Administrator", card, inner)->setStyleSheet("color: rgb(92,92,96);");
        c->addWidget(card);
    });
    ASSERT_EQ(drawn.low.size(), 1u);
    const std::string& line = drawn.low[0];
    EXPECT_EQ(line.rfind("probe 'Administrator' ", 0), 0u) << line;
    const auto on = line.find("#5c5c60 on #");
    ASSERT_NE(on, std::string::npos) << line;
    const QColor measured = QColor::fromString(QString::fromStdString(line.substr(on + 11, 7)));
    const QColor window = drawn.window->palette().color(QPalette::Window);
    const QColor expected = testing::composedOver(QColor(150, 60, 0, 160), window);
    // Rounding of the raster engine's blend.
    EXPECT_NEAR(measured.red(), expected.red(), 2) << line;
    EXPECT_NEAR(measured.green(), expected.green(), 2) << line;
    EXPECT_NEAR(measured.blue(), expected.blue(), 2) << line;
}

}  // namespace
}  // namespace mirelane
