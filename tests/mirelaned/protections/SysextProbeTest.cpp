#include "mirelaned/protections/SysextProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "ProtectionsTestSupport.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::ManualExtensions;
using Mode = SimSystemExtensions::Answer::Mode;

struct ProbeWorld {
    testing::TempRoot root;
    std::mutex mutex;
    std::vector<std::string> diags;
    SysextProbe::DiagSink sink() {
        return [this](std::string_view text) {
            std::lock_guard lock(mutex);
            diags.emplace_back(text);
        };
    }
};

TEST(SysextProbe, AnswersWithTheRecordsOfTheExtensionAskedFor) {
    ProbeWorld world;
    SimSystemExtensions sim;
    SysextProbe probe(sim, world.sink());
    auto answer = probe.properties("local.mirelane.mac.Execwarden", 2s);
    ASSERT_TRUE(answer) << answer.error().description;
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0].identifier, "local.mirelane.mac.Execwarden");
    EXPECT_TRUE((*answer)[0].enabled);

    // An extension the system does not know: an empty list is an answer.
    answer = probe.properties("local.example.none", 2s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());

    // The system's own failure comes back unchanged.
    SimSystemExtensions::Answer failing;
    failing.mode = Mode::fail;
    failing.error = "Extension not found in App bundle";
    sim.queueAnswers({failing});
    answer = probe.properties("local.mirelane.mac.Execwarden", 2s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (SysextProbeError{SysextProbeError::Kind::system, "Extension not found in App bundle"}));
    EXPECT_EQ(probe.outstandingRequests(), 0u);
}

TEST(SysextProbe, LateRepeatedAndMissingAnswersResumeTheWaiterOnce) {
    ProbeWorld world;
    SimSystemExtensions sim;
    SysextProbe probe(sim, world.sink());
    struct Case {
        Mode mode;
        std::chrono::milliseconds delay;
        bool answered;          // the caller gets the records
        std::size_t leftAfter;  // entries still recorded once the sim is done
    };
    // The late answers come well after the caller's 100 ms, so that a busy
    // machine's delays never pass for the late answer's wait.
    for (const Case c : {Case{Mode::twice, 0ms, true, 0}, Case{Mode::answer, 1500ms, false, 0},
                         Case{Mode::twice, 1500ms, false, 0}, Case{Mode::never, 0ms, false, 1}}) {
        SimSystemExtensions::Answer a;
        a.mode = c.mode;
        a.delay = c.delay;
        sim.queueAnswers({a});
        const auto start = std::chrono::steady_clock::now();
        const auto answer = probe.properties("local.mirelane.mac.Execwarden", 100ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.has_value(), c.answered) << static_cast<int>(c.mode);
        if (!c.answered) {
            EXPECT_EQ(answer.error(), SysextProbeError::timeout());
            EXPECT_GE(waited, 100ms);
        }
        EXPECT_LT(waited, 1s);  // never the late answer's wait
        sim.waitForDeliveries();
        // The late answer was consumed where it landed: no entry is left
        // behind, and a second answer found nothing to resume.
        EXPECT_EQ(probe.outstandingRequests(), c.leftAfter);
    }
}

TEST(SysextProbe, ConcurrentRequestsEachGetTheirOwnAnswer) {
    ProbeWorld world;
    ManualExtensions manual;
    SysextProbe probe(manual, world.sink());
    auto first = std::async(std::launch::async, [&] { return probe.submitPropertiesRequest("local.mirelane.mac.Execwarden"); });
    ASSERT_TRUE(manual.waitForRequests(1));
    auto second = std::async(std::launch::async, [&] { return probe.submitPropertiesRequest("local.mirelane.mac.Execwarden"); });
    ASSERT_TRUE(manual.waitForRequests(2));
    const auto requests = manual.requests();
    EXPECT_EQ(probe.outstandingRequests(), 2u);
    // Answered in the other order: each waiter gets its own request's answer.
    requests[1].callback(testing::found({testing::execwarden(false)}));
    requests[0].callback(testing::found({testing::execwarden(true)}));
    // A third answer to an answered request changes nothing.
    requests[0].callback(testing::failedWith("late"));
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE((*a)[0].enabled);
    EXPECT_FALSE((*b)[0].enabled);
    EXPECT_EQ(probe.outstandingRequests(), 0u);
}

TEST(SysextProbe, UnexpectedCallbacksAreLoggedAndLeaveTheWaiterWaiting) {
    ProbeWorld world;
    ManualExtensions manual;
    SysextProbe probe(manual, world.sink());
    auto pending = std::async(std::launch::async, [&] { return probe.properties("local.mirelane.mac.Execwarden", 5s); });
    ASSERT_TRUE(manual.waitForRequests(1));
    const auto callback = manual.requests()[0].callback;
    SysextRequestEvent e;
    e.kind = SysextRequestEvent::Kind::finishedWithResult;
    e.result = 1;
    EXPECT_EQ(callback(e), SysextReplacementAction::cancel);
    e.kind = SysextRequestEvent::Kind::replacingExtension;
    EXPECT_EQ(callback(e), SysextReplacementAction::cancel);
    e.kind = SysextRequestEvent::Kind::needsUserApproval;
    (void)callback(e);
    EXPECT_EQ(probe.outstandingRequests(), 1u);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    callback(testing::found({}));
    const auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    std::lock_guard lock(world.mutex);
    EXPECT_EQ(world.diags, (std::vector<std::string>{
                               "SysextProbe: unexpected didFinishWithResult result=1 for propertiesRequest",
                               "SysextProbe: unexpected actionForReplacingExtension for propertiesRequest",
                               "SysextProbe: unexpected requestNeedsUserApproval for propertiesRequest"}));
}

TEST(SysextProbe, AnAnswerAfterTheProbeIsGoneIsConsumedSafely) {
    ProbeWorld world;
    ManualExtensions manual;
    {
        SysextProbe probe(manual, world.sink());
        EXPECT_FALSE(probe.properties("local.mirelane.mac.Execwarden", 10ms));
    }
    manual.requests()[0].callback(testing::found({testing::execwarden(true)}));
}

// The one real-time wait: an unresponsive system ends the caller's wait after
// the 2 s every caller passes, not later.
TEST(SysextProbe, AnUnresponsiveSystemTimesOutAfterTwoSeconds) {
    ProbeWorld world;
    SimSystemExtensions sim;
    SimSystemExtensions::Answer never;
    never.mode = Mode::never;
    sim.setAnswer(never);
    SysextProbe probe(sim, world.sink());
    const auto start = std::chrono::steady_clock::now();
    const auto answer = probe.properties("local.mirelane.mac.Execwarden", 2s);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, SysextProbeError::Kind::timeout);
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 4s) << "the caller is not held far past its two seconds";
}

}  // namespace
}  // namespace mirelane
