#pragma once

// The colours the views draw text in, as "r,g,b" for style sheets. Each is
// dark enough that text in it reads at 4.5:1 or better on white, on the
// window's light gray and on the light tints of itself (alpha up to 40 of
// 255) that cards, pills and banners use as backgrounds, and that white text
// on it as a filled button's background does too.

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <array>
#include <string_view>

namespace mirelane::palette {

inline constexpr const char* kAccent = "0,88,184";
inline constexpr const char* kOrange = "150,60,0";
inline constexpr const char* kGreen = "22,104,44";
inline constexpr const char* kRed = "176,32,28";
inline constexpr const char* kPurple = "128,48,170";
inline constexpr const char* kYellow = "113,88,0";
inline constexpr const char* kSecondary = "92,92,96";

inline constexpr std::array<std::string_view, 7> kTextColours{kAccent, kOrange,  kGreen,    kRed,
                                                               kPurple, kYellow, kSecondary};

// The most opaque tint of a text colour that the views lay under text in it.
inline constexpr int kMostOpaqueTint = 40;

// `colour` ("r,g,b") as a QColor.
inline QColor qColour(const QString& colour) {
    const QStringList parts = colour.split(',');
    return QColor(parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt());
}

// "rgb(r,g,b)" of `colour`, for a style sheet.
inline QString rgb(const QString& colour) { return QString("rgb(%1)").arg(colour); }

// `colour` at `alpha` (of 255) composed over the window's own background, as
// an opaque "rgb(r,g,b)": a tint that looks the same on the page, and is
// still the tint where the widget is drawn on its own (a window of its own,
// a picture of it), where a translucent one would show what is under it.
inline QString tint(const QString& colour, int alpha, const QWidget* widget) {
    // The application's window colour for the widget's class: the widget's
    // own palette holds its style sheet's background, the tint itself.
    const QColor below = QApplication::palette(widget).color(QPalette::Window);
    const QColor top = qColour(colour);
    auto mix = [alpha](int a, int b) { return (a * alpha + b * (255 - alpha) + 127) / 255; };
    return QString("rgb(%1,%2,%3)")
        .arg(mix(top.red(), below.red()))
        .arg(mix(top.green(), below.green()))
        .arg(mix(top.blue(), below.blue()));
}

// The style of a filled (prominent) button while it is disabled: its text in
// the accent colour on the accent's light tint, which reads, instead of
// faded white on a faded fill, which does not.
inline QString disabledProminentButton() {
    return QString("QPushButton:disabled { background: %1; color: %2; }")
        .arg(tint(kAccent, kMostOpaqueTint, nullptr), rgb(kAccent));
}

// A filled (prominent) button in the accent colour with `box` (its border
// radius and padding), and its disabled look.
inline QString prominentButton(const char* box) {
    return QString("QPushButton { background: %1; color: white; border: none; %2 }").arg(rgb(kAccent), box) +
           disabledProminentButton();
}

// The application palette's disabled texts and placeholders in the secondary colour: still
// told apart from the enabled ones' black, and readable, where the style's
// own disabled gray reads at 1.6:1 on a button.
inline void applyReadableDisabledText(QApplication& app) {
    QPalette p = QApplication::palette();
    const QColor secondary = qColour(kSecondary);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, secondary);
    }
    // A field's placeholder too: the style's half-transparent text reads at
    // about 3.9:1 on a white field.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::PlaceholderText, secondary);
    }
    app.setPalette(p);
}

}  // namespace mirelane::palette
