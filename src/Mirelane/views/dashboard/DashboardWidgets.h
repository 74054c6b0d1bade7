#pragma once

// The pieces every dashboard widget is made of. Texts from outside (rule and
// event targets, domains, app and parent names, daemon errors) reach the
// screen through these only, as plain text: markup in them shows as written.

#include <QString>

class QFrame;
class QLabel;
class QMessageBox;
class QWidget;

namespace mirelane::dashboard {

// Colours by role.
inline constexpr const char* kAccent = "rgb(0,88,184)";
inline constexpr const char* kOrange = "rgb(150,60,0)";
inline constexpr const char* kSecondary = "rgb(92,92,96)";

// A label that shows its text as written.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName = nullptr);
// A window-modal message box whose title, text and informative text are plain.
QMessageBox* plainMessageBox(const QString& title, const QString& text, const QString& informative, QWidget* parent);

// The three card frames: state cards (12-point corners, tinted by `rgb`
// "r,g,b"), list cards (8-point) and summary panels (10-point), the latter
// two on the control background with a faint gray outline.
QFrame* stateCard(const char* objectName, const QString& rgb, QWidget* parent);
QFrame* listCard(const char* objectName, QWidget* parent);
QFrame* panelCard(const char* objectName, QWidget* parent);
// Gives a frame of its own (a panel that is a widget class) the summary panel's look.
QFrame* makePanelCard(QFrame* card, const char* objectName);

// The empty-or-failed message of a list: callout, secondary, centred, padded 16.
QLabel* emptyListMessage(const QString& text, QWidget* parent);

// Font sizes by text style, relative to the application font.
void setTextStyle(QWidget* widget, double pointDelta, bool medium = false);

}  // namespace mirelane::dashboard
