#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/core/AppState.h"

class QPushButton;
class QTextEdit;

namespace mirelane {

// A parent's name and public key over its badge, with "Copy". A popup: a
// click outside closes it, and whoever opened it hears of every close.
class ParentKeyPopover final : public QFrame {
public:
    static constexpr int kKeyWidth = 320;
    static constexpr int kKeyLines = 4;

    ParentKeyPopover(const AppState::PairedParentInfo& parent, const std::string& label, QWidget* owner);

    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    QPushButton* copyButton() const { return copy_; }
    // The selectable key, cut to four lines on screen.
    QTextEdit* keyText() const { return key_; }
    // Opens below `anchor`.
    void openBelow(QWidget* anchor);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    std::string publicKey_;
    QPushButton* copy_ = nullptr;
    QTextEdit* key_ = nullptr;
    std::function<void()> onClose_;
};

// "Paired with:" and one badge per parent; a click on a badge selects its
// key, and the selected parent's popover opens over its badge. Selections go
// out after the click has finished, since the window rebuilds the strip on
// each change.
class ParentsStrip final : public QWidget {
public:
    using Select = std::function<void(std::optional<std::string>)>;

    ParentsStrip(const std::vector<AppState::PairedParentInfo>& parents, const std::optional<std::string>& selectedKey,
                 Select select, QWidget* parent);
    ~ParentsStrip() override;

    const std::vector<QPushButton*>& badges() const { return badges_; }
    ParentKeyPopover* popover() const { return popover_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void sendSelection(std::optional<std::string> key);

    Select select_;
    std::vector<QPushButton*> badges_;
    QPushButton* selectedBadge_ = nullptr;
    QPointer<ParentKeyPopover> popover_;
};

}  // namespace mirelane
