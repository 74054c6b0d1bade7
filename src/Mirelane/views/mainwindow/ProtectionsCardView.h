#pragma once

#include <QFrame>
#include <QString>

#include <optional>
#include <vector>

#include "Mirelane/viewmodels/mainwindow/DetailsActions.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mirelane {

// The Active Protections card in its framed box: the header with "Clear
// filter", one tappable header per protection layer with its status, badge
// and trailing mark (Retry and Grant where the layer offers a repair), the
// web-filter repair panel under the Content Filter row, and the Competition
// Mode row. It redraws from the details' card whenever that changes.
class ProtectionsCardView final : public QFrame {
public:
    ProtectionsCardView(DetailsActions& details, QWidget* parent);
    void render();

    // For tests.
    QPushButton* clearFilterButton() const { return clearFilter_; }
    // The row headers in card order (Competition Mode last when shown).
    const std::vector<QWidget*>& rowHeaders() const { return headers_; }
    QWidget* repairPanel() const { return repairPanel_; }
    QLabel* repairMessage() const { return repairMessage_; }
    QPushButton* repairButton() const { return repairButton_; }
    QPushButton* retryButton() const { return retryButton_; }
    QPushButton* grantButton() const { return grantButton_; }
    // The seven layers' "View settings"/"Hide settings" buttons in card order.
    const std::vector<QPushButton*>& detailsToggles() const { return toggles_; }
    // The expanded row's details; null while every row is collapsed.
    QWidget* detailsPanel() const { return detailsPanel_; }

private:
    QWidget* makeRow(const ProtectionsCard::Row& row, bool retryBusy);
    // The layer's row: its summary, the toggle line and, while expanded, its details.
    QWidget* makeLayerRow(const ProtectionsCard::Row& row, bool retryBusy, bool expanded);
    void addRepairPanel(QVBoxLayout* header);

    DetailsActions& details_;
    QPushButton* clearFilter_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    std::vector<QWidget*> headers_;
    QWidget* repairPanel_ = nullptr;
    QLabel* repairMessage_ = nullptr;
    QPushButton* repairButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* grantButton_ = nullptr;
    std::optional<std::pair<std::vector<ProtectionsCard::Row>, bool>> shownRows_;
    std::optional<ProtectionsCard::RepairPanel> shownPanel_;
    std::optional<std::pair<std::optional<EventReader::Category>, EnforcementDetails::Lines>> shownDetails_;
    std::vector<QPushButton*> toggles_;
    QWidget* detailsPanel_ = nullptr;
};

// One entry of a layer's details: the label, and under it the value, which
// wraps rather than being cut. Both plain text.
QWidget* enforcementDetailRow(const QString& label, const QString& value, QWidget* parent);

}  // namespace mirelane
