#pragma once

#include "Mirelane/core/MainExecutor.h"

class QObject;

namespace mirelane {

// The app's main executor: work is queued to the Qt main thread's event loop,
// delays are single-shot timers there. Create it on the main thread after the
// QApplication.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    void post(std::function<void()> work) override;
    std::shared_ptr<Scheduled> postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    bool isCurrent() const override;
    // The monotonic clock of Qt's timers.
    std::chrono::nanoseconds now() const override;

private:
    // Receives the posted work on the main thread; a child of the application,
    // so it lasts as long as there is a main thread to run work on.
    QObject* receiver_ = nullptr;
};

}  // namespace mirelane
