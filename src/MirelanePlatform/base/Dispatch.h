#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirelane {

// One per-process event loop (an io_context run by a small thread pool). The
// system's named serial queues are strands on it; its timers are steady timers.
class Dispatcher {
public:
    // threads == 0 picks a small pool sized to the machine (2 to 4).
    explicit Dispatcher(unsigned threads = 0);
    ~Dispatcher();  // stops and joins the pool
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The process-wide dispatcher, created on first use and never destroyed.
    static Dispatcher& shared();

    // Runs fn on some pool thread (a concurrent queue).
    void post(std::function<void()> fn);
    // Stops the loop; pending work is dropped. Idempotent.
    void stop();

    // The underlying boost::asio::io_context, for modules that own sockets.
    // Returned as void* so this header stays free of Asio.
    void* nativeContext();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class SerialQueue;
    friend class Timer;
};

// A serial queue: work runs one item at a time, in the order queued.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, Dispatcher& dispatcher = Dispatcher::shared());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Queues fn; returns at once.
    void async(std::function<void()> fn);
    // Queues fn and waits for it. Called from the queue itself it runs fn at
    // once instead of deadlocking; called from another item of the same
    // dispatcher, the pool gets a thread lent for the wait, so nested waits
    // cannot starve it.
    void sync(const std::function<void()>& fn);
    // True when the calling thread is running an item of this queue.
    bool isCurrent() const;

    // The strand as a void* (boost::asio::strand<io_context::executor_type>*).
    void* nativeStrand();
    Dispatcher& dispatcher() { return dispatcher_; }

private:
    std::string label_;
    Dispatcher& dispatcher_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A one-shot or repeating timer whose handler runs on a serial queue. Cancel
// (or destroy) it to stop it; a handler already running finishes.
class Timer {
public:
    using Handler = std::function<void()>;

    // Fires once after `delay`.
    static std::shared_ptr<Timer> after(SerialQueue& queue, std::chrono::milliseconds delay, Handler handler);
    // Fires first after `initialDelay`, then every `interval`.
    static std::shared_ptr<Timer> every(SerialQueue& queue, std::chrono::milliseconds initialDelay,
                                        std::chrono::milliseconds interval, Handler handler);
    // Fires first after `initialDelay`; each run returns the delay to its
    // next run, or none to stop (a one-shot timer that re-arms itself).
    using Rearm = std::function<std::optional<std::chrono::milliseconds>()>;
    static std::shared_ptr<Timer> rearming(SerialQueue& queue, std::chrono::milliseconds initialDelay, Rearm handler);

    ~Timer();
    void cancel();

    struct Impl;
    explicit Timer(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
