#pragma once

#include <QWidget>

#include <memory>

#include "Mirelane/viewmodels/mainwindow/BannerVM.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace mirelane {

// The strip at the top of the main window while the daemon offers a newer
// release: its name and size, and "Install". Every decision is the
// view-model's; this draws it and forwards the click.
class UpdateBannerView final : public QWidget {
public:
    explicit UpdateBannerView(std::unique_ptr<BannerVM> model, QWidget* parent = nullptr);
    ~UpdateBannerView() override;

    BannerVM& model() { return *model_; }
    const AvailableUpdate& update() const { return model_->update(); }
    BannerVM::Phase phase() const { return model_->phase(); }
    void render();

    // For tests.
    QLabel* title() const { return title_; }
    QLabel* detail() const { return detail_; }
    QPushButton* button() const { return button_; }
    QProgressBar* spinner() const { return spinner_; }

private:
    std::unique_ptr<BannerVM> model_;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QPushButton* button_ = nullptr;
};

}  // namespace mirelane
