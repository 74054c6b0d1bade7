#pragma once

#include <QPointer>
#include <QScrollArea>

#include <map>
#include <memory>

#include "Mirelane/viewmodels/dashboard/ParentSummaryVM.h"

class QDialog;
class QPushButton;

namespace mirelane {

// The summary page: one scrolling column, at most 1100 points wide and
// centred, with the health header, the screen-time row, the Chrome banner,
// the Competition Mode card, the two today panels and the rules row, each
// its own view and shown as the view-model decides. The page starts its
// filter-state loop when built and ends it when destroyed.
class ParentSummaryView final : public QScrollArea {
public:
    explicit ParentSummaryView(std::unique_ptr<ParentSummaryVM> model, QWidget* parent = nullptr);
    ~ParentSummaryView() override;

    ParentSummaryVM& model() { return *model_; }
    QWidget* section(ParentSummaryVM::Section section) const;
    QDialog* rulesSheet() const { return rulesSheet_; }
    void render();

private:
    std::unique_ptr<ParentSummaryVM> model_;
    std::map<ParentSummaryVM::Section, QWidget*> sections_;
    QPointer<QDialog> rulesSheet_;
};

}  // namespace mirelane
