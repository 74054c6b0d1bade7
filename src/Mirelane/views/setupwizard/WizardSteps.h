#pragma once

#include <QFont>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"

class QLabel;
class QVBoxLayout;

namespace mirelane {

// A step's content: built each time the step comes on screen, redrawn from
// the view-model after each change.
class WizardStepContent : public QWidget {
public:
    using QWidget::QWidget;
    virtual void refresh() {}
};

QColor accentColor();

// Small text helpers the protection steps share.
namespace wizard {
// The widget's text colour.
void setColor(QWidget* widget, const QColor& color);
// Its font `delta` points larger (smaller when negative), at `weight`.
void resizeFont(QWidget* widget, double delta, QFont::Weight weight = QFont::Normal);
// A wrapping label that shows `text` as it stands, never as markup.
QLabel* plain(const std::string& text, QWidget* parent);
// `label` centred in a row of its own, as wide as the row allows up to
// `maxWidth`: laid out at that width, a wrapping text gets the height of all
// its lines (an item centred in a column would get only its preferred size).
QWidget* centred(QLabel* label, int maxWidth, QWidget* parent);
}  // namespace wizard

// The welcome screen: the app's icon, the title, the line under it, the
// three features.
class WelcomeStep final : public WizardStepContent {
public:
    explicit WelcomeStep(QWidget* parent = nullptr);
};

// A step this computer has nothing for: its heading and the sentence that says why.
class StepNoteStep final : public WizardStepContent {
public:
    // `clear`: no failure is shown beside the note, so its mark is a tick;
    // otherwise a plain information mark (never a tick above a failure).
    StepNoteStep(const std::string& title, const std::string& sentence, bool clear = true, QWidget* parent = nullptr);
};

// One route's card: a button over its whole area.
class ChoiceCardView final : public QFrame {
public:
    ChoiceCardView(const SetupWizardVM::ChoiceCard& card, std::function<void()> onClick, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // What a click does.
    void click();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> onClick_;
    bool selected_ = false;
    std::string symbolName_;
    QLabel* symbol_ = nullptr;
    QLabel* mark_ = nullptr;
};

// The setup-method screen: the two cards and, with another enrollment, the banner.
class SetupMethodStep final : public WizardStepContent {
public:
    explicit SetupMethodStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;
    ChoiceCardView* card(InstallMethod route) const;
    QLabel* bannerDetail() const { return bannerDetail_; }

private:
    SetupWizardVM& model_;
    QFrame* banner_ = nullptr;
    QLabel* bannerDetail_ = nullptr;
    ChoiceCardView* quick_ = nullptr;
    ChoiceCardView* manual_ = nullptr;
};

}  // namespace mirelane
