#include "Mirelane/app/QtMainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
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

// Work travels to the main thread as an event. Qt hands it over under its
// queue's lock and deletes it on the main thread, so the posting thread never
// touches the work, or what it captured, once posted.
class WorkEvent final : public QEvent {
public:
    static QEvent::Type kind() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit WorkEvent(std::function<void()> work) : QEvent(kind()), work_(std::move(work)) {}
    void run() {
        auto work = std::move(work_);
        work();
    }

private:
    std::function<void()> work_;
};

class WorkReceiver final : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* event) override {
        if (event->type() != WorkEvent::kind()) return QObject::event(event);
        static_cast<WorkEvent*>(event)->run();
        return true;
    }
};

}  // namespace

QtMainExecutor::QtMainExecutor() {
    if (auto* app = QCoreApplication::instance()) receiver_ = new WorkReceiver(app);
}

void QtMainExecutor::post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app || !receiver_) return;  // the app is ending: nothing runs on its main thread any more
    QCoreApplication::postEvent(receiver_, new WorkEvent(std::move(work)));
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
