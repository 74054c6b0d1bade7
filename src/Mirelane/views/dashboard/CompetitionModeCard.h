#pragma once

#include <QFrame>
#include <QPointer>

class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace mirelane {

class CompetitionModeVM;

// The summary page's Competition Mode card: the transition, active or start
// card as the model chooses at each render (the active card's countdown
// redrawn every second), and the page's "Competition Mode" error alert.
class CompetitionModeCard final : public QFrame {
public:
    CompetitionModeCard(CompetitionModeVM& model, QWidget* parent = nullptr);
    ~CompetitionModeCard() override;

    void render();
    QPushButton* button() const { return button_; }
    QMessageBox* errorAlert() const { return alert_; }

private:
    CompetitionModeVM& model_;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QWidget* badge_ = nullptr;
    QLabel* badgeText_ = nullptr;
    QPushButton* button_ = nullptr;
    QTimer* countdown_ = nullptr;
    QPointer<QMessageBox> alert_;
};

}  // namespace mirelane
