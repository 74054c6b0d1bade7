// The label that wraps anywhere: a word that fits a line of its own (a
// version number, a file name) moves to the next line whole; only a word
// longer than the line breaks, first after its dots, slashes, hyphens and
// underscores; every character stays on screen.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>

#include "Mirelane/views/WrapAnywhereLabel.h"
#include "QtTestApp.h"
#include "ScreenShots.h"

namespace mirelane {
namespace {

// The label's lines with `text` when its text area is as wide as `widthOf`
// (plus two pixels) in the label's own font.
std::vector<std::string> linesAt(const QString& text, const QString& widthOf) {
    WrapAnywhereLabel label(text);
    const int width = QFontMetrics(label.font()).horizontalAdvance(widthOf) + 2;
    label.resize(width, 400);
    std::vector<std::string> lines;
    for (const QString& line : label.shownLines()) lines.push_back(line.toStdString());
    return lines;
}

TEST(WrapAnywhereLabel, AWordThatFitsALineIsNeverBrokenAndALongerOneBreaksAtItsMarks) {
    testing::qtApp();
    const struct {
        const char* name;
        QString text;
        QString widthOf;  // the text area is this text's width
        std::vector<std::string> lines;
    } cases[] = {
        // The version fits a line: never "1." and "0.0.3".
        {"version number", "Version 1.0.0.3", "Version 1.0.", {"Version ", "1.0.0.3"}},
        {"version in a sentence", "Mirelane 1.0.0.3 (build 42)", "Mirelane 1.0.0", {"Mirelane ", "1.0.0.3 (build ", "42)"}},
        // A file name that fits is not split at its hyphen.
        {"file name", "Saved mirelane-app.log", "Saved mirelane-a", {"Saved ", "mirelane-app.log"}},
        // A domain longer than the line breaks after its dots.
        {"long domain", "averyveryverylongname.example.com", "averyveryverylongname.exa",
         {"averyveryverylongname.", "example.com"}},
        // A path longer than the line breaks after a slash.
        {"long path", "/var/lib/mirelane/daemon-state.json", "/var/lib/mirelane/daemon",
         {"/var/lib/mirelane/", "daemon-state.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesAt(c.text, c.widthOf), c.lines);
    }
}

TEST(WrapAnywhereLabel, AWordWiderThanTheLineStillShowsEveryCharacter) {
    testing::qtApp();
    const QString word = "abcdefghijklmnopqrstuvwxyz0123456789";
    const auto lines = linesAt(word, "abcdefghij");
    EXPECT_GT(lines.size(), 2u);
    std::string joined;
    for (const auto& line : lines) joined += line;
    EXPECT_EQ(joined, word.toStdString());
}

// The screenshot check looks only at the labels that wrap anywhere: a plain
// label among them is left alone, not read as one.
TEST(WrapAnywhereLabel, TheBrokenWordCheckReadsOnlyTheLabelsThatWrapAnywhere) {
    testing::qtApp();
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    auto* plain = new QLabel("plain label", &holder);
    auto* wrapping = new WrapAnywhereLabel("Version 1.0.0.3", &holder);
    column->addWidget(plain);
    column->addWidget(wrapping);
    holder.resize(300, 200);
    holder.show();
    QApplication::processEvents();
    EXPECT_EQ(testing::wordsBrokenMidWord(&holder), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirelane
