#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirelane {

// The app's modal conversations with the parent that are not windows of its
// own: the save panel, alerts, and showing a saved file in the file manager.
// Each call returns once the parent has answered. Call on the app's main
// thread (the executor).
class Dialogs {
public:
    enum class AlertStyle { warning, informational };

    struct SavePanel {
        std::string suggestedName;
        // File name extensions offered, without the dot ("txt", "log").
        std::vector<std::string> allowedExtensions;
    };

    struct Alert {
        AlertStyle style = AlertStyle::informational;
        std::string message;
        std::string informativeText;
        std::vector<std::string> buttons;  // the first is the default
    };

    virtual ~Dialogs() = default;
    // The chosen file; none when the panel was cancelled.
    virtual std::optional<std::filesystem::path> runSavePanel(const SavePanel& panel) = 0;
    // The index of the button chosen.
    virtual std::size_t runAlert(const Alert& alert) = 0;
    // Shows the file selected in the desktop's file manager; the error says why not.
    virtual std::expected<void, std::string> revealFile(const std::filesystem::path& file) = 0;
};

// The scripted dialogs of tests and sandboxes: each call reads
// <root>/var/db/mirelane/sim/dialogs.json afresh and appends what it did to
// dialogs.log beside it. The script is a JSON object:
//   "savePanel": the path to answer (absent, null or not a text: cancelled);
//   "alertButton": the text of the button to choose (absent or not among
//     the alert's buttons: the first button).
// Reveal only logs.
class SimDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> runSavePanel(const SavePanel& panel) override;
    std::size_t runAlert(const Alert& alert) override;
    std::expected<void, std::string> revealFile(const std::filesystem::path& file) override;
};

// The desktop's clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's contents by the text.
    virtual void setText(const std::string& text) = 0;
};

}  // namespace mirelane
