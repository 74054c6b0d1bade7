#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/mainwindow/MainWindowParts.h"

class QDialog;
class QFrame;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace mirelane {

class UninstallProgressOverlay;
class DetailsAreaView;
class DetailsFooterView;

// One tinted banner strip: symbol, title, message and an optional button.
class BannerStrip final : public QWidget {
public:
    BannerStrip(const char* objectName, QWidget* parent);
    void show(const MainWindowVM::Banner& banner, double tintOpacity, bool bottomLine);
    QPushButton* button() const { return button_; }
    QLabel* title() const { return title_; }
    QLabel* message() const { return message_; }
    QLabel* command() const { return command_; }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* command_ = nullptr;
    QPushButton* button_ = nullptr;
};

// The app's window once setup is complete: the column of banners, header,
// parents strip, middle and footer, with the window-modal sheets and the
// message-box alerts over it. Every decision is the view-model's; this draws
// it and forwards clicks. It owns its view-model and its parts' factory.
class MainView final : public QWidget {
public:
    explicit MainView(std::unique_ptr<MainWindowVM> model, std::unique_ptr<MainWindowParts> parts = nullptr,
                      QWidget* parent = nullptr);
    ~MainView() override;

    MainWindowVM& model() { return *model_; }
    // Redraws from the view-model (it calls this after each change).
    void render();

    // For tests and the menus.
    QPushButton* pairButton() const { return pairButton_; }
    QPushButton* addParentButton() const { return addParent_; }
    QToolButton* gearButton() const { return gear_; }
    BannerStrip* debugDisarmBanner() const { return debugBanner_; }
    BannerStrip* sysexBanner() const { return sysexBanner_; }
    BannerStrip* offlineBanner() const { return offlineBanner_; }
    QDialog* pairingSheet() const { return pairingSheet_; }
    QDialog* debugDisarmSheet() const { return debugSheet_; }
    QDialog* uninstallSummarySheet() const { return summarySheet_; }
    QWidget* uninstallProgressOverlay() const;
    DetailsAreaView* detailsArea() const { return details_; }
    DetailsFooterView* footer() const { return footer_; }
    // The alert shown for `alert`, if any.
    QMessageBox* alertBox(MainWindowVM::Alert alert) const;

private:
    void renderHeader(const AppState::Fields& fields);
    void renderParents(const AppState::Fields& fields);
    void renderSheets(const AppState::Fields& fields);
    void renderAlerts();

    std::unique_ptr<MainWindowVM> model_;
    std::unique_ptr<MainWindowParts> parts_;
    bool rendering_ = false;
    bool renderAgain_ = false;
    QVBoxLayout* updateHolder_ = nullptr;
    QWidget* updateBanner_ = nullptr;
    std::optional<AvailableUpdate> updateShown_;
    BannerStrip* offlineBanner_ = nullptr;
    QWidget* header_ = nullptr;
    QLabel* headerTitle_ = nullptr;
    QLabel* headerSubtitle_ = nullptr;
    QWidget* badgesHolder_ = nullptr;
    QWidget* badges_ = nullptr;
    QPushButton* pairButton_ = nullptr;
    QPushButton* addParent_ = nullptr;
    QLabel* dot_ = nullptr;
    QToolButton* gear_ = nullptr;
    QScrollArea* parentsScroll_ = nullptr;
    std::optional<std::pair<std::vector<AppState::PairedParentInfo>, std::optional<std::string>>> parentsShown_;
    BannerStrip* debugBanner_ = nullptr;
    BannerStrip* sysexBanner_ = nullptr;
    std::optional<SysexBannerKind> sysexShown_;
    QStackedWidget* middle_ = nullptr;
    QPointer<QWidget> summaryPage_;
    DetailsAreaView* details_ = nullptr;
    DetailsFooterView* footer_ = nullptr;
    QPointer<QDialog> pairingSheet_;
    QPointer<QDialog> debugSheet_;
    QPointer<QDialog> summarySheet_;
    UninstallProgressOverlay* progress_ = nullptr;
    std::map<MainWindowVM::Alert, QPointer<QMessageBox>> alerts_;
};

}  // namespace mirelane
