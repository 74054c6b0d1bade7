#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace mirelane {

struct StartingVM;

// The window's content while the app waits for the daemon, and once it gave
// up: a progress state, or the not-responding panel with the restart command
// and Retry. It shows what StartingVM decides; its only state is the retry
// flag, which a fresh view starts with false.
class StartingView final : public QWidget {
public:
    // `retry` starts the daemon wait again and calls its argument when done;
    // `restartCommand` is the system's command that starts the daemon again.
    StartingView(std::function<void(std::function<void()> done)> retry, const std::string& restartCommand,
                 QWidget* parent = nullptr);

    // The state fields the view follows.
    void setState(std::optional<bool> daemonReachableAfterStartup, std::int64_t daemonRetryAttempt);
    bool retrying() const { return retrying_; }
    // What the Retry button does.
    void pressRetry();

private:
    void render();

    std::function<void(std::function<void()>)> retry_;
    std::optional<bool> reachable_;
    std::int64_t attempt_ = 0;
    bool retrying_ = false;

    QWidget* waiting_ = nullptr;
    QLabel* waitingLine_ = nullptr;
    QWidget* notResponding_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QProgressBar* retrySpinner_ = nullptr;
};

}  // namespace mirelane
