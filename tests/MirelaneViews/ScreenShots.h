#pragma once

// A screenshot under the build's screens folder, the texts it shows, and the
// checks every screenshot passes: each label's text fits the room its layout
// gave it, no button or menu entry shows a shortcut mark for an ampersand,
// each symbol on screen is drawn from the icon theme, and each text reads
// against what is painted behind it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QRect>
#include <QAbstractScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "FontCoverage.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/WrapAnywhereLabel.h"
#include "QtTestApp.h"
#include "TextContrast.h"

namespace mirelane::testing {

inline bool shownOnScreen(const QWidget* widget) {
    return widget->isVisibleTo(widget->window()) && widget->width() > 0 && widget->height() > 0;
}

// "objectName 'text'" of each visible label under `root` whose text needs
// more room than it has: wider than its width (a line that may not wrap, or
// a word longer than a wrapping label's line), or taller than its height.
inline std::vector<std::string> clippedLabels(const QWidget* root) {
    std::vector<std::string> out;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!shownOnScreen(label) || label->text().isEmpty()) continue;
        // A label clipped on purpose by an ancestor (a scroll area's content) still has its own size.
        const QSize given = label->size();
        const int neededWidth = label->minimumSizeHint().width();
        const int neededHeight = label->wordWrap() ? label->heightForWidth(given.width()) : label->sizeHint().height();
        constexpr int kSlack = 1;  // rounding of fractional font metrics
        if (neededWidth > given.width() + kSlack || neededHeight > given.height() + kSlack) {
            out.push_back(label->objectName().toStdString() + " '" + label->text().toStdString() + "' needs " +
                          std::to_string(neededWidth) + "x" + std::to_string(neededHeight) + ", has " +
                          std::to_string(given.width()) + "x" + std::to_string(given.height()));
        }
    }
    return out;
}

// Whether `text` (a button's or a menu entry's) has an "&" that Qt takes for a
// shortcut mark: this app marks no shortcuts, so each ampersand must be doubled.
inline bool hasShortcutMark(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (i + 1 < text.size() && text[i + 1] == '&') {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

// The visible buttons' and their menus' texts with a shortcut mark.
inline std::vector<std::string> textsWithShortcutMarks(const QWidget* root) {
    std::vector<std::string> out;
    auto check = [&out](const QString& text) {
        if (hasShortcutMark(text)) out.push_back(text.toStdString());
    };
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!shownOnScreen(button)) continue;
        check(button->text());
    }
    for (const QMenu* menu : root->findChildren<QMenu*>()) {
        for (const QAction* action : menu->actions()) {
            if (action->isVisible() && !action->isSeparator()) check(action->text());
        }
    }
    return out;
}

// The symbols on screen (a "symbol" property on a visible widget) that the
// table does not name or no installed theme draws.
inline std::vector<std::string> symbolsWithoutThemeIcons(const QWidget* root) {
    std::vector<std::string> out;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        const QVariant symbol = widget->property("symbol");
        if (!symbol.isValid() || !shownOnScreen(widget)) continue;
        const std::string name = symbol.toString().toStdString();
        if (!symbolHasThemeIcon(name)) out.push_back(name);
    }
    return out;
}

// "'text': U+XXXX ..." of each visible text under `root` with a character
// that no installed font draws (an empty box on screen).
inline std::vector<std::string> textsWithoutFont(const QWidget* root) {
    std::vector<std::string> out;
    for (const std::string& text : visibleTexts(root)) {
        const auto missing = charactersWithoutFont(QString::fromStdString(text));
        if (missing.empty()) continue;
        std::string line = "'" + text + "':";
        for (const std::string& c : missing) line += " " + c;
        out.push_back(line);
    }
    return out;
}

// "objectName of the scroll area" of each visible scroll bar that has nothing
// to scroll: its content fits, so the bar only takes room.
inline std::vector<std::string> idleScrollBars(const QWidget* root) {
    std::vector<std::string> out;
    for (const QScrollBar* bar : root->findChildren<QScrollBar*>()) {
        if (!shownOnScreen(bar) || bar->maximum() > bar->minimum()) continue;
        const QWidget* owner = bar->parentWidget() ? bar->parentWidget()->parentWidget() : nullptr;
        out.push_back((owner ? owner->objectName().toStdString() : std::string("?")) +
                      (bar->orientation() == Qt::Vertical ? " (vertical)" : " (horizontal)"));
    }
    return out;
}

// "objectName 'text'" of each visible label under `root` that an ancestor
// (a scroll area's viewport, a frame too small for it) shows only in part:
// the text is cut short on screen.
inline std::vector<std::string> cutLabels(const QWidget* root) {
    std::vector<std::string> out;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!shownOnScreen(label) || label->text().isEmpty()) continue;
        QRect shown = label->rect();
        bool scrolls = false;  // in a list that scrolls, a row at its edge shows in part
        for (const QWidget* w = label; w != root && w->parentWidget();) {
            shown.translate(w->pos());
            w = w->parentWidget();
            shown &= w->rect();
            if (const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget())) {
                const QScrollBar* bar = area->verticalScrollBar();
                scrolls |= w == area->viewport() && bar && bar->maximum() > bar->minimum();
            }
        }
        if (scrolls) continue;
        if (shown.isEmpty()) continue;  // wholly out of view: scrolled away, not cut
        if (shown.height() + 1 < label->height() || shown.width() + 1 < label->width()) {
            out.push_back(label->objectName().toStdString() + " '" + label->text().toStdString() + "' shows " +
                          std::to_string(shown.width()) + "x" + std::to_string(shown.height()) + " of " +
                          std::to_string(label->width()) + "x" + std::to_string(label->height()));
        }
    }
    return out;
}

// "objectName 'line|next line'" of each visible label under `root` whose
// lines break inside a word that would fit a line of its own ("gamblin|g"):
// only a label that wraps anywhere can (a plain wrapping label keeps a long
// word whole, and clippedLabels finds it too wide). A word is a run of
// letters and digits: a break at a dot, a slash or a space is a word's end.
inline std::vector<std::string> wordsBrokenMidWord(const QWidget* root) {
    std::vector<std::string> out;
    // WrapAnywhereLabel has no meta-object of its own, so findChildren would
    // hand out every QLabel under that type: each label is asked what it is.
    for (const QLabel* plain : root->findChildren<QLabel*>()) {
        const auto* label = dynamic_cast<const WrapAnywhereLabel*>(plain);
        if (!label || !shownOnScreen(label) || label->text().isEmpty()) continue;
        const QStringList lines = label->shownLines();
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QString before = lines[i];
            const QString after = lines[i + 1];
            if (before.isEmpty() || after.isEmpty()) continue;
            if (!before.back().isLetterOrNumber() || !after.front().isLetterOrNumber()) continue;
            qsizetype start = before.size();
            while (start > 0 && before[start - 1].isLetterOrNumber()) --start;
            qsizetype end = 0;
            while (end < after.size() && after[end].isLetterOrNumber()) ++end;
            const QString word = before.mid(start) + after.left(end);
            const int room = label->contentsRect().width() - 2 * label->margin();
            if (QFontMetrics(label->font()).horizontalAdvance(word) <= room)
                out.push_back(label->objectName().toStdString() + " '" + before.toStdString() + "|" +
                              after.toStdString() + "'");
        }
    }
    return out;
}

// The checks every screenshot passes; `drawn` is the picture of `widget`.
inline void expectScreenFits(const QWidget* widget, const QImage& drawn, const std::string& name) {
    EXPECT_EQ(textsWithoutFont(widget), std::vector<std::string>{}) << name << ": characters without a font";
    EXPECT_EQ(idleScrollBars(widget), std::vector<std::string>{}) << name << ": scroll bars with nothing to scroll";
    EXPECT_EQ(cutLabels(widget), std::vector<std::string>{}) << name << ": texts cut short by their frame";
    EXPECT_EQ(clippedLabels(widget), std::vector<std::string>{}) << name << ": texts clipped";
    EXPECT_EQ(wordsBrokenMidWord(widget), std::vector<std::string>{}) << name << ": words broken mid-word";
    EXPECT_EQ(textsWithShortcutMarks(widget), std::vector<std::string>{}) << name << ": '&' taken for a shortcut mark";
    EXPECT_EQ(symbolsWithoutThemeIcons(widget), std::vector<std::string>{}) << name << ": symbols without a theme icon";
    EXPECT_EQ(lowContrastTexts(widget, drawn), std::vector<std::string>{}) << name << ": texts below WCAG AA contrast";
}

// A picture file of this process's own beside `file`, moved to `file` when
// the object goes: a copy of the same test running at once (in the same
// build folder) never sees it half-written or removed.
class ScreenFile {
public:
    explicit ScreenFile(std::filesystem::path file)
        : file_(std::move(file)), part_(file_.string() + "." + std::to_string(::getpid()) + ".part") {
        std::filesystem::remove(part_);
    }
    ~ScreenFile() {
        std::error_code ec;
        std::filesystem::rename(part_, file_, ec);
        if (ec) std::filesystem::remove(part_, ec);
    }
    ScreenFile(const ScreenFile&) = delete;
    ScreenFile& operator=(const ScreenFile&) = delete;
    // Where to write and read the picture meanwhile.
    const std::filesystem::path& path() const { return part_; }

private:
    std::filesystem::path file_, part_;
};

// The place and visibility of `root` and of each widget under it, and how
// deep the tree goes.
struct LayoutSnapshot {
    std::vector<std::pair<QRect, bool>> widgets;
    int depth = 0;
    bool operator==(const LayoutSnapshot&) const = default;
};
inline LayoutSnapshot layoutSnapshot(const QWidget* root) {
    LayoutSnapshot snapshot;
    snapshot.widgets.emplace_back(root->geometry(), root->isVisible());
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        snapshot.widgets.emplace_back(w->geometry(), w->isVisible());
        int depth = 0;
        for (const QWidget* up = w; up && up != root; up = up->parentWidget()) ++depth;
        snapshot.depth = std::max(snapshot.depth, depth);
    }
    return snapshot;
}

// Runs the posted events until the layouts of `widget`'s window have
// settled; whether they did within `bound`. A change climbs the widget tree
// one round of posted events per level (a label's new text reaches its
// badge, the card, the column, then the scroll area, whose answer comes back
// down), and a round may move nothing on its way up: the layouts count as
// settled once nothing has moved for more rounds than the tree is deep.
// Counted in rounds, not time: a busy machine takes longer, never more rounds.
inline bool settleLayouts(QWidget* widget, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const QWidget* window = widget->window();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    LayoutSnapshot last = layoutSnapshot(window);
    int quiet = 0;
    while (quiet <= last.depth + 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents();
        LayoutSnapshot now = layoutSnapshot(window);
        quiet = now == last ? quiet + 1 : 0;
        last = std::move(now);
    }
    return true;
}

// Saves `widget` as build/screens/<name>.png after checking it.
inline void saveScreen(QWidget* widget, const std::string& name) {
    EXPECT_TRUE(settleLayouts(widget)) << name << ": the layouts never settled";
    const ScreenFile file(screensFolder() / (name + ".png"));
    const QImage drawn = widget->grab().toImage();
    EXPECT_TRUE(drawn.save(QString::fromStdString(file.path().string()), "PNG"));
    EXPECT_GT(std::filesystem::file_size(file.path()), 1000u) << file.path();
    expectScreenFits(widget, drawn, name);
}

inline std::vector<std::string> saveScreenTexts(QWidget* widget, const std::string& name) {
    saveScreen(widget, name);
    return visibleTexts(widget);
}

// The texts of `root` as visibleTexts gives them, with "[symbol]" for each
// visible label that shows a symbol, in layout order.
inline std::vector<std::string> textsAndSymbols(const QWidget* root) {
    std::vector<std::string> out;
    std::function<void(const QWidget*)> walk = [&](const QWidget* widget) {
        if (widget != root && !widget->isVisibleTo(root->window())) return;
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            const QVariant symbol = label->property("symbol");
            if (symbol.isValid() && label->text().isEmpty()) out.push_back("[" + symbol.toString().toStdString() + "]");
            else if (!label->text().isEmpty()) out.push_back(label->text().toStdString());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            if (!button->text().isEmpty()) out.push_back(shownButtonText(button->text()));
        }
        for (const QObject* child : widget->children()) {
            if (const auto* w = qobject_cast<const QWidget*>(child); w && !w->isWindow()) walk(w);
        }
    };
    walk(root);
    return out;
}

// The colour a symbol label draws its symbol in: its most opaque pixel's.
inline QColor symbolColour(const QLabel* label) {
    const QImage image = label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best;
    int bestAlpha = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > bestAlpha) {
                bestAlpha = c.alpha();
                best = c;
            }
        }
    }
    best.setAlpha(255);
    return best;
}

}  // namespace mirelane::testing
