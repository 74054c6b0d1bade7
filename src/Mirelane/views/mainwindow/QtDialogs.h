#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "Mirelane/core/Dialogs.h"

class QWidget;

namespace mirelane {

class Workspace;

// The desktop's dialogs: QFileDialog and QMessageBox, modal over `parent`
// (none: the active window). A file is revealed through the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus, else by opening
// its folder through the workspace (xdg-open on Linux).
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(Workspace* workspace = nullptr, QWidget* parent = nullptr);
    std::optional<std::filesystem::path> runSavePanel(const SavePanel& panel) override;
    std::size_t runAlert(const Alert& alert) override;
    std::expected<void, std::string> revealFile(const std::filesystem::path& file) override;

private:
    QWidget* owner() const;
    Workspace* workspace_ = nullptr;
    QWidget* parent_ = nullptr;
};

// The system clipboard of the running Qt application.
class QtClipboard final : public Clipboard {
public:
    void setText(const std::string& text) override;
};

// Writes the text as UTF-8 with QSaveFile: a temporary file in the same
// folder committed over the target, so a failed write leaves the old file.
std::expected<void, std::string> saveTextAtomically(const std::filesystem::path& file, const std::string& text);

}  // namespace mirelane
