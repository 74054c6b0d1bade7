#pragma once

// Placeholder until the main window is built: it shows its title and the
// last menu command that asked it for work, so the menu wiring can be seen
// and tested.

#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace mirelane {

class MainView final : public QWidget {
public:
    explicit MainView(QWidget* parent = nullptr);
    // The last check-for-updates and uninstall triggers (fresh UUIDs).
    void setTriggers(const std::optional<std::string>& checkUpdate, const std::optional<std::string>& uninstall);

private:
    QLabel* lastCommand_ = nullptr;
};

}  // namespace mirelane
