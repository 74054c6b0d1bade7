#pragma once

#include "Mirelane/core/MainExecutor.h"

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
};

}  // namespace mirelane
