#pragma once

#include <QFrame>
#include <QPointer>

class QMessageBox;
class QPushButton;

namespace mirelane {

class ChromeRestartVM;

// The summary page's Chrome restart banner: "Dismiss" (the app's flag only)
// and "Restart Chrome", which opens the "Quit Chrome and reopen?" alert whose
// "Restart now" runs the restart. The page shows the banner while a restart
// is pending.
class ChromeRestartBanner final : public QFrame {
public:
    ChromeRestartBanner(ChromeRestartVM& model, QWidget* parent = nullptr);
    ~ChromeRestartBanner() override;

    void render();
    QPushButton* dismissButton() const { return dismiss_; }
    QPushButton* restartButton() const { return restart_; }
    QMessageBox* confirmAlert() const { return confirm_; }

private:
    ChromeRestartVM& model_;
    QPushButton* dismiss_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPointer<QMessageBox> confirm_;
};

}  // namespace mirelane
