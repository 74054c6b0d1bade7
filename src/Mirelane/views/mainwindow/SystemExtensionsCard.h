#pragma once

#include <QFrame>

#include <memory>
#include <vector>

#include "Mirelane/viewmodels/mainwindow/CardVM.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace mirelane {

// The main window's panel of the two system extensions, bound to CardVM: it
// refreshes while shown (the view-model's loop starts on show and stops on
// hide) and puts "Copy Diagnostic Info" on the clipboard.
class SystemExtensionsCard final : public QFrame {
public:
    // Without a clipboard function in `environment`, the system clipboard.
    explicit SystemExtensionsCard(CardVM::Environment environment, QWidget* parent = nullptr);
    ~SystemExtensionsCard() override;

    CardVM& model() { return *model_; }
    void render();

    // One extension's block, for tests.
    struct Block {
        QWidget* block = nullptr;
        QLabel* name = nullptr;
        QLabel* dot = nullptr;
        QProgressBar* spinner = nullptr;
        QLabel* state = nullptr;
        QLabel* bundled = nullptr;
        QLabel* bundledHash = nullptr;
        QLabel* running = nullptr;
        QLabel* runningHash = nullptr;
        QPushButton* action = nullptr;
        QWidget* errorBox = nullptr;
        QLabel* errorText = nullptr;
        QPushButton* copy = nullptr;
        QPushButton* retry = nullptr;
    };
    const std::vector<Block>& blocks() const { return blocks_; }
    QWidget* loading() const { return loading_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    Block makeBlock(const CardVM::Row& row, QWidget* parent);
    void renderLooks();

    std::unique_ptr<CardVM> model_;
    QVBoxLayout* body_ = nullptr;
    QWidget* loading_ = nullptr;
    QWidget* content_ = nullptr;
    std::vector<CardVM::Row> shown_;
    std::vector<Block> blocks_;
};

}  // namespace mirelane
