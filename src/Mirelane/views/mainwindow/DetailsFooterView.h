#pragma once

#include <QWidget>

#include <map>

#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace mirelane {

// The window's footer: the invitation to the details ("Show details") in the
// normal mode or the tools row in the details mode, then the version line and,
// once the daemon has reported one, the Diagnostic ID with its copy button.
class DetailsFooterView final : public QWidget {
public:
    DetailsFooterView(MainWindowVM& model, QWidget* parent);
    void render();

    // For tests.
    QWidget* promo() const { return promo_; }
    QPushButton* showDetailsButton() const { return showDetails_; }
    QWidget* toolsRow() const { return tools_; }
    QPushButton* toolButton(DetailsActions::Tool tool) const;
    QLabel* versionLine() const { return versionLine_; }
    QWidget* diagnosticIDLine() const { return idLine_; }
    QLabel* diagnosticIDText() const { return idText_; }
    QToolButton* copyIDButton() const { return copyID_; }

private:
    MainWindowVM& model_;
    QWidget* promo_ = nullptr;
    QPushButton* showDetails_ = nullptr;
    QWidget* tools_ = nullptr;
    std::map<DetailsActions::Tool, QPushButton*> buttons_;
    QLabel* versionLine_ = nullptr;
    QWidget* idLine_ = nullptr;
    QLabel* idText_ = nullptr;
    QToolButton* copyID_ = nullptr;
};

}  // namespace mirelane
