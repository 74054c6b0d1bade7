#pragma once

// Placeholder until the debug-disarm sheet is built with the protection
// management: the least form of the sheet, a window-modal dialog that holds
// the administrator token it was opened with and closes with Close.

#include <QDialog>

#include <optional>
#include <string>

namespace mirelane {

class AppState;

class DebugDisarmSheet final : public QDialog {
public:
    DebugDisarmSheet(std::optional<std::string> adminAuth, AppState& appState, QWidget* parent = nullptr);
    const std::optional<std::string>& adminAuth() const { return adminAuth_; }

private:
    std::optional<std::string> adminAuth_;
};

}  // namespace mirelane
