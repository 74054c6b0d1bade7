#pragma once

// The app core on driven time: a serial queue as the executor whose delays run
// on a FakeClock that moves only when the test runs the next pending handler,
// an in-process notification centre, and the app log on the temporary root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "support/DrivenSleepClock.h"
#include "support/FakeClock.h"

namespace mirelane::testing {

// Counts what observers were told, and waits (real time, bounded) for counts.
template <class Field>
class PublicationCounter {
public:
    void count(Field field) {
        std::lock_guard lock(mutex_);
        ++counts_[field];
        changed_.notify_all();
    }
    int operator[](Field field) {
        std::lock_guard lock(mutex_);
        return counts_[field];
    }
    bool waitFor(Field field, int atLeast, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return counts_[field] >= atLeast; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Field, int> counts_;
};

// Everything a client needs, on driven time. Construct it after the
// temporary root so the log lands there.
struct DrivenApp {
    FakeClock clock;
    DrivenSleepClock sleep{clock};
    SerialQueue queue{"test.app.main"};
    std::shared_ptr<SerialQueueExecutor> executor = std::make_shared<SerialQueueExecutor>(queue, sleep);
    SimAdminPrompt prompt;
    SimNotifyCenter notices;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log", clock};

    // An answer that arrived just before the test let its client go is still
    // queued here and may arm a delay on `sleep`: it runs now, while the
    // clocks it reads are alive, rather than on the dispatcher after them.
    ~DrivenApp() { settleAnswers(); }

    DaemonClient::Environment environment() {
        DaemonClient::Environment environment;
        environment.executor = executor;
        environment.adminPrompt = &prompt;
        environment.notifyCenter = &notices;
        environment.clock = &clock;
        environment.appLog = &log;
        return environment;
    }
    // Lets the executor finish what it has queued so far.
    void settle() {
        queue.sync([] {});
    }
    // The same once a service's answers were delivered: handling an answer
    // on the executor may queue one more step (a failed activation is
    // recorded on a later turn), which must run before the clocks it reads go.
    void settleAnswers() {
        settle();
        settle();
    }
};

}  // namespace mirelane::testing
