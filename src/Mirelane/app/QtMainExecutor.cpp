#include "Mirelane/app/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace mirelane {

namespace {

// A delayed item: cancel() stops it unless it has started.
class QtScheduled final : public MainExecutor::Scheduled {
public:
    void cancel() override { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace

QtMainExecutor::QtMainExecutor() = default;

void QtMainExecutor::post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;  // the app is ending: nothing runs on its main thread any more
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

std::shared_ptr<MainExecutor::Scheduled> QtMainExecutor::postAfter(std::chrono::nanoseconds delay,
                                                                   std::function<void()> work) {
    auto scheduled = std::make_shared<QtScheduled>();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    // Timers belong to the main thread: arm it there whoever asks.
    post([scheduled, ms, work = std::move(work)]() mutable {
        QTimer::singleShot(static_cast<int>(ms), QCoreApplication::instance(), [scheduled, work = std::move(work)] {
            if (!scheduled->cancelled()) work();
        });
    });
    return scheduled;
}

bool QtMainExecutor::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

std::chrono::nanoseconds QtMainExecutor::now() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace mirelane
