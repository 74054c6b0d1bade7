#include "Mirelane/app/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace mirelane {

namespace {

// Qt's event queue is guarded by Qt's own lock, which ThreadSanitizer cannot
// see (Qt is not built with it), so it would take every item handed from a
// worker to the main thread for a race. Under it, posting holds a lock of
// ours that running or dropping the item takes first, as the queue's own lock
// orders them; recursive, since the poster destroys its moved-from copies
// while holding it. Plain builds rely on Qt's lock alone.
#if defined(__SANITIZE_THREAD__)
std::recursive_mutex& queueOrder() {
    static std::recursive_mutex lock;
    return lock;
}
struct PostingOrder {
    std::lock_guard<std::recursive_mutex> held{queueOrder()};
};
void afterPosting() { std::lock_guard<std::recursive_mutex> ordered(queueOrder()); }
#else
struct PostingOrder {};
void afterPosting() {}
#endif

// One posted item; a queue dropped at exit destroys it without running it.
class QueuedWork {
public:
    explicit QueuedWork(std::function<void()> work) : work_(std::move(work)) {}
    QueuedWork(QueuedWork&&) = default;
    QueuedWork(const QueuedWork&) = default;
    QueuedWork& operator=(const QueuedWork&) = delete;
    ~QueuedWork() { afterPosting(); }
    void operator()() {
        afterPosting();
        work_();
    }

private:
    std::function<void()> work_;
};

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
    [[maybe_unused]] PostingOrder posting;
    QMetaObject::invokeMethod(app, QueuedWork(std::move(work)), Qt::QueuedConnection);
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
