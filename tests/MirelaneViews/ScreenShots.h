#pragma once

// A screenshot under the build's screens folder, the texts it shows, and the
// checks every screenshot passes: each label's text fits the room its layout
// gave it, no button or menu entry shows a shortcut mark for an ampersand,
// and each symbol on screen is drawn from the icon theme.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"
#include "QtTestApp.h"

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

// The checks every screenshot passes.
inline void expectScreenFits(const QWidget* widget, const std::string& name) {
    EXPECT_EQ(clippedLabels(widget), std::vector<std::string>{}) << name << ": texts clipped";
    EXPECT_EQ(textsWithShortcutMarks(widget), std::vector<std::string>{}) << name << ": '&' taken for a shortcut mark";
    EXPECT_EQ(symbolsWithoutThemeIcons(widget), std::vector<std::string>{}) << name << ": symbols without a theme icon";
}

// Saves `widget` as build/screens/<name>.png after checking it.
inline void saveScreen(QWidget* widget, const std::string& name) {
    QApplication::processEvents();
    const auto file = screensFolder() / (name + ".png");
    std::filesystem::remove(file);
    EXPECT_TRUE(savePNG(widget, file));
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    expectScreenFits(widget, name);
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
