#pragma once

#include <QDialog>
#include <QWidget>

#include "Mirelane/viewmodels/mainwindow/MainWindowRecords.h"

class QPushButton;

namespace mirelane {

// Shown over the whole main window while a removal runs: 45 % black that
// takes every click and key, with a card saying what is going on. It follows
// its parent's size.
class UninstallProgressOverlay final : public QWidget {
public:
    explicit UninstallProgressOverlay(QWidget* window);
    // Covers the window and takes the keyboard.
    void showOver();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// The summary of a finished removal: every step with its mark and detail,
// what the parent should do next, and "Quit and delete Mirelane app" (the
// default button). Closing it otherwise rejects it.
class UninstallSummarySheet final : public QDialog {
public:
    UninstallSummarySheet(const UninstallSummary& summary, QWidget* parent);
    QPushButton* quitButton() const { return quit_; }

private:
    QPushButton* quit_ = nullptr;
};

}  // namespace mirelane
