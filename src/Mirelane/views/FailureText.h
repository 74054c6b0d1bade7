#pragma once

// How a failure reaches the screen: the sentence a parent reads, with the
// technical text behind it kept where a helper looks (a label's tooltip, an
// alert's details) and in the app log; and alerts that show their title
// inside, since some window managers draw no title bar.

#include <string_view>

class QLabel;
class QMessageBox;
class QString;

namespace mirelane {

// Shows the parent wording of `failure` on `label` (plain text), the
// technical text as its tooltip; an empty failure clears both.
void showFailure(QLabel* label, std::string_view failure);

// Fills an alert: `title` as its window title and as its first, bold line,
// `message` (in parent wording when it is a failure) below it, the
// technical text as the alert's details. All plain text.
void fillAlert(QMessageBox* box, const QString& title, std::string_view message);

}  // namespace mirelane
