#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mirelane {

// Runs each refresh on a thread of its own: a refresh may wait on probes and
// listings for many seconds, which must hold up neither the timer that starts
// it nor the shared pool, and a slow one must not delay the next. Finished
// threads are joined when the next one starts; stop() wakes every pause and
// joins the rest, so the owner can call it before its own members go.
class RefreshWorkers {
public:
    RefreshWorkers() = default;
    RefreshWorkers(const RefreshWorkers&) = delete;
    RefreshWorkers& operator=(const RefreshWorkers&) = delete;
    ~RefreshWorkers();

    // Does nothing once stop() has been called.
    void start(std::function<void()> work);
    // Joins the refreshes running now.
    void waitForRunning();
    // No more starts; pauses return at once; every thread is joined.
    void stop();
    // Waits for d; false when stop() cut the wait short (or came before it).
    bool pause(std::chrono::milliseconds d);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::list<Worker> workers_;
};

}  // namespace mirelane
