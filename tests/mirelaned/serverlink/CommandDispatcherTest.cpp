// The parent-command dispatcher: acknowledgements by readiness and sender,
// the pending record, the resolver note, grants, auto-close, the requests it
// hands on and the debounced summary upload.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/serverlink/CommandDispatcher.h"
#include "support/ForkedCall.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;
using RuleAck = CommandDispatcher::RuleAck;

MLCommand command(const std::string& wire) {
    auto decoded = wireJSONDecoder().decode<MLCommand>(wire);
    EXPECT_TRUE(decoded) << wire;
    return decoded ? *decoded : MLCommand{};
}

struct DispatchWorld {
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    Dispatcher tasks{1};
    std::mutex mutex;
    std::vector<RuleAck> acks;
    std::vector<std::string> handedOn;
    std::atomic<int> uploads{0};
    std::atomic<bool> ready{true};
    std::atomic<bool> enrolled{false};
    std::atomic<bool> resolves{true};
    std::unique_ptr<CommandDispatcher> dispatcher;

    explicit DispatchWorld(std::chrono::milliseconds uploadDelay = 5s) {
        // A third parent paired on this Mac before its first roster came.
        state->update([](DaemonState::Fields& f) {
            f.familyParents = {"parent-one-key", "parent-two-key"};
            DaemonParentInfo paired;
            paired.publicKeyBase64 = "parent-new-key";
            f.pairedParents = {paired};
        });
        dispatcher = std::make_unique<CommandDispatcher>(CommandDispatcher::Dependencies{
            .state = *state,
            .readiness = [this] {
                return ready ? SystemProtections::Readiness{true, "ready"}
                             : SystemProtections::Readiness{false, "filter_not_active"};
            },
            .mdmEnrolled = [this] { return enrolled.load(); },
            .sendRuleAck = [this](const RuleAck& ack) {
                std::lock_guard lock(mutex);
                acks.push_back(ack);
            },
            .runReportRequest = [this](const MLCommand::GetReportPayload& p, const std::optional<std::string>& by) {
                std::lock_guard lock(mutex);
                handedOn.push_back("report " + std::string(wireText(p.reportType)) + " target=" + p.target.value_or("<none>") +
                                   " by=" + by.value_or("<none>"));
            },
            .runListApps = [this](const std::optional<std::string>& filter, const std::optional<std::string>& by) {
                std::lock_guard lock(mutex);
                handedOn.push_back("apps " + filter.value_or("<none>") + " by=" + by.value_or("<none>"));
            },
            .closeTab = [this](const std::string& host, const std::optional<std::string>& browser,
                               const std::optional<std::string>& by, const std::optional<std::string>& id) {
                std::lock_guard lock(mutex);
                handedOn.push_back("close " + host + " " + browser.value_or("<none>") + " by=" + by.value_or("<none>") +
                                   " id=" + id.value_or("<none>"));
            },
            .uploadSummaryCache = [this] { ++uploads; },
            .hostResolves = [this](const std::string&) { return resolves.load(); },
            .opLog = world.opLog.get(),
            .tasks = &tasks,
            .uploadDelay = uploadDelay,
        });
    }
    ~DispatchWorld() {
        dispatcher.reset();
        drain();
    }
    void drain() {
        std::promise<void> done;
        tasks.post([&] { done.set_value(); });
        done.get_future().wait_for(5s);
    }
    std::vector<RuleAck> sent() {
        drain();
        std::lock_guard lock(mutex);
        return acks;
    }
    void handle(const std::string& wire, std::optional<std::string> by = "parent-one-key") {
        dispatcher->handleCommand(command(wire), "msg-1", by);
    }
};

TEST(CommandDispatcher, TheCommonReplyFollowsReadinessAndKeepsPendingChangesOfKnownParents) {
    const std::string block = R"({"blockDomain":{"_0":{"domain":"example.com"}}})";
    const std::string warning = CommandDispatcher::pendingNote("filter_not_active");
    EXPECT_EQ(warning, "\n\u26A0\uFE0F Saved, but not enforced yet \u2014 the content filter isn't active on this Mac "
                       "(filter_not_active). It will apply automatically once the filter is enabled.");
    struct Case {
        const char* name;
        bool ready;
        std::optional<std::string> by;
        std::string status;
        std::string summary;
        std::optional<std::string> ackedTo;
        std::size_t pending;
    };
    const std::vector<Case> cases = {
        {"ready", true, "parent-one-key", "ok", "Blocked example.com.", "parent-one-key", 0},
        {"pending, known parent", false, "parent-one-key", "pending", "Blocked example.com." + warning,
         "parent-one-key", 1},
        {"pending, no sender", false, std::nullopt, "pending", "Blocked example.com." + warning, std::nullopt, 0},
        {"pending, paired here before the roster names it", false, "parent-new-key", "pending",
         "Blocked example.com." + warning, "parent-new-key", 1},
        {"pending, sender outside the roster", false, "stranger-key-0123456789", "pending",
         "Blocked example.com." + warning, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchWorld w;
        w.ready = c.ready;
        w.handle(block, c.by);
        const auto acks = w.sent();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].toolId, "msg-1");
        EXPECT_EQ(acks[0].tool, "block_domain");
        EXPECT_EQ(acks[0].status, c.status);
        EXPECT_EQ(acks[0].summary, c.summary);
        EXPECT_EQ(acks[0].target, std::nullopt);
        EXPECT_EQ(acks[0].requestedBy, c.ackedTo);
        const auto pending = w.state->takePendingUnenforced();
        ASSERT_EQ(pending.size(), c.pending);
        if (c.pending) {
            EXPECT_EQ(pending[0], (std::pair<std::string, std::string>{*c.by, "Blocked example.com."}));
        }
        EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.rules.back().target; }), "example.com")
            << "applied whatever the reply";
    }
    DispatchWorld stranger;
    stranger.handle(block, "stranger-key-0123456789");
    bool named = false;
    for (const std::string& line : stranger.world.opLog->drainAll())
        named = named || line.find("stranger-key\u2026") != std::string::npos;
    EXPECT_TRUE(named) << "the diagnostic names the first 12 characters";
}

TEST(CommandDispatcher, ARefusedCommandIsAnsweredWithItsReasonAndKeepsNothing) {
    struct Case {
        const char* wire;
        const char* tool;
        const char* summary;
    };
    const std::vector<Case> cases = {
        {R"({"blockApp":{"_0":{"appName":"Sketchbook"}}})", "block_app",
         "Couldn't block Sketchbook: it isn't an app Mirelane knows, so blocking it would do nothing on the kid's "
         "Mac."},
        {R"({"unblockCategory":{"_0":{"category":"Adult","durationMinutes":30}}})", "unblock_category",
         "Couldn't unblock Adult: it's always blocked on the kid's Mac."},
    };
    for (bool ready : {true, false}) {
        DispatchWorld w(50ms);
        w.ready = ready;
        const auto before = w.state->read([](const DaemonState::Fields& f) { return f.rules.size(); });
        for (const Case& c : cases) w.handle(c.wire);
        const auto acks = w.sent();
        ASSERT_EQ(acks.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(acks[i].tool, cases[i].tool);
            EXPECT_EQ(acks[i].status, "error") << "whatever the readiness";
            EXPECT_EQ(acks[i].summary, cases[i].summary);
            EXPECT_EQ(acks[i].requestedBy, "parent-one-key");
        }
        EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.rules.size(); }), before);
        EXPECT_TRUE(w.state->takePendingUnenforced().empty());
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(w.uploads.load(), 0) << "nothing changed, nothing to upload";
    }
}

TEST(CommandDispatcher, PendingChangesStopAtAHundred) {
    DispatchWorld w;
    w.ready = false;
    for (int i = 0; i < 99; ++i) w.state->recordPendingUnenforced("parent-two-key", "earlier " + std::to_string(i));
    w.handle(R"({"blockCategory":{"_0":{"category":"news"}}})");
    w.handle(R"({"blockCategory":{"_0":{"category":"sports"}}})");
    const auto acks = w.sent();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].status, "pending") << "the reply is the same when the list is full";
    const auto pending = w.state->takePendingUnenforced();
    ASSERT_EQ(pending.size(), 100u);
    EXPECT_EQ(pending.back(), (std::pair<std::string, std::string>{"parent-one-key", "Blocked category: news."}));
}

TEST(CommandDispatcher, AnUnresolvedDomainGetsTheResolverNoteAfterTheWarning) {
    DispatchWorld w;
    w.ready = false;
    w.resolves = false;
    w.handle(R"({"unblockDomain":{"_0":{"domain":"example.com","durationMinutes":30}}})");
    const auto acks = w.sent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].summary, "Unblocked example.com for 30 min (auto-reverts)." +
                                   CommandDispatcher::pendingNote("filter_not_active") +
                                   std::string(CommandDispatcher::kUnresolvedNote));
    EXPECT_EQ(acks[0].status, "pending");
    EXPECT_TRUE(std::string(CommandDispatcher::kUnresolvedNote).starts_with("\nThe OS still can't resolve"));
}

TEST(CommandDispatcher, GrantsAndAutoCloseAreAlwaysOkWithTheirOwnTexts) {
    DispatchWorld w;
    w.ready = false;
    w.handle(R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})");
    w.state->update([](DaemonState::Fields& f) {
        PolicyRule budget;
        budget.id = "B";
        budget.type = PolicyRule::RuleType::device;
        budget.target = "device";
        budget.action = PolicyRule::RuleAction::timeLimit;
        budget.timeLimit = PolicyRule::TimeLimit{60, 0};
        f.rules.push_back(budget);
    });
    w.handle(R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})");
    w.handle(R"({"autoCloseRecreational":{"_0":{"host":"Games.Example"}}})");
    w.enrolled = true;
    w.handle(R"({"autoCloseRecreational":{"_0":{"host":"games.example"}}})");
    w.handle(R"({"removeAutoCloseRecreational":{"_0":{"host":"games.example"}}})");
    const auto acks = w.sent();
    ASSERT_EQ(acks.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"grant_screen_time_minutes", std::string(CommandDispatcher::kNoBudgetText)},
        {"grant_screen_time_minutes", "Added 15 min to today's screen time."},
        {"auto_close_recreational", "Saved \u2014 but auto-close needs this Mac to be MDM-managed to actually close tabs."},
        {"auto_close_recreational", "Auto-closing the games on games.example \u2014 the coding editor stays open. Say "
                                    "\"stop auto-closing games.example\" to turn it off."},
        {"remove_auto_close_recreational", "Stopped auto-closing games.example \u2014 back to just keeping an eye on it."},
    };
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(std::pair(acks[i].tool, acks[i].summary), expected[i]) << i;
        EXPECT_EQ(acks[i].status, "ok") << i;
    }
    EXPECT_EQ(w.state->takePendingUnenforced().size(), 0u);
}

TEST(CommandDispatcher, RequestsAreHandedOnWithoutAcknowledgementOrUpload) {
    DispatchWorld w(50ms);
    w.handle(R"({"getReport":{"_0":{"reportType":"appBlockCount","period":"today"}}})");
    w.handle(R"({"getReport":{"_0":{"reportType":"openTabs","target":"Safari"}}})", std::nullopt);
    w.handle(R"({"listApps":{"_0":{"filter":"blocked"}}})");
    w.handle(R"({"closeTab":{"_0":{"host":"youtube.com"}}})");
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(w.sent().empty());
    EXPECT_EQ(w.uploads.load(), 0);
    std::lock_guard lock(w.mutex);
    EXPECT_EQ(w.handedOn, (std::vector<std::string>{"report appBlockCount target= by=parent-one-key",
                                                    "report openTabs target=Safari by=<none>",
                                                    "apps blocked by=parent-one-key",
                                                    "close youtube.com <none> by=parent-one-key id=msg-1"}));
    bool logged = false;
    for (const std::string& line : w.world.opLog->drainAll())
        logged = logged || (line.find("MLCommand closeTab decoded host=") != std::string::npos &&
                            line.find(" browser=any") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST(CommandDispatcher, ABurstOfChangesGivesOneUploadAfterTheLast) {
    DispatchWorld w(1000ms);
    for (int i = 0; i < 3; ++i) {
        w.handle(R"({"blockCategory":{"_0":{"category":"news"}}})");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(w.uploads.load(), 0) << "re-armed by each command";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (w.uploads.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    w.handle(R"({"grantScreenTimeMinutes":{"_0":{"minutes":5}}})");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(w.uploads.load(), 1) << "one upload for the burst, none for a grant";
    w.handle(R"({"clearDowntime":{"_0":{}}})");
    while (w.uploads.load() == 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.uploads.load(), 2);
}

// The machine's resolver, in a network and mount namespace of the child's
// own: resolv.conf names a listener on the namespace's loopback, which tells
// whether a query came (and never answers). Outside a sandbox the lookup asks
// it and a name it cannot find does not resolve; from a sandbox root the
// lookup sends nothing and counts the name as found. The name service is the
// test's own too (the hosts file, then DNS), whatever the host's is set to
// (a local resolver service, a cache, a hosts file of its own).
TEST(CommandDispatcher, TheResolverIsAskedOnlyOutsideASandboxRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const testing::TempRoot root;
    const testing::TempDir dir;
    const auto conf = dir.path() / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const auto nsswitch = dir.path() / "nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files dns\n";
    const auto hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n";
    constexpr int kSetupFailed = 1, kHeard = 2, kResolved = 4, kBase = 8;
    // The child's exit status: kBase plus kHeard and kResolved as they happened.
    auto lookUp = [&](const std::filesystem::path& rootPath, const std::string& host) {
        return testing::runInChildWithin(20s, [&]() -> int {
            if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return kSetupFailed;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSetupFailed;
            if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return kSetupFailed;
            if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return kSetupFailed;
            if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return kSetupFailed;
            // No name service cache answers in the test's place.
            if (std::filesystem::is_directory("/var/run/nscd") &&
                ::mount("tmpfs", "/var/run/nscd", "tmpfs", 0, nullptr) != 0)
                return kSetupFailed;
            const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
            ifreq lo{};
            std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
            if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0) return kSetupFailed;
            lo.ifr_flags |= IFF_UP;
            if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) return kSetupFailed;
            const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return kSetupFailed;
            // Only this child's copy of the setting changes.
            Paths::setRootForTesting(rootPath);
            const bool resolved = CommandDispatcher::systemHostResolves(host);
            pollfd ready{listener, POLLIN, 0};
            return kBase + (::poll(&ready, 1, 0) == 1 ? kHeard : 0) + (resolved ? kResolved : 0);
        });
    };
    const auto outside = lookUp("/", "no-such-host.invalid");
    if (outside == kSetupFailed) GTEST_SKIP() << "no namespace with a resolver of its own here";
    EXPECT_EQ(outside, kBase + kHeard) << "asked, and not found";
    EXPECT_EQ(lookUp("/", "localhost").value_or(0) & kResolved, kResolved) << "found in the hosts file";
    EXPECT_EQ(lookUp(root.path(), "no-such-host.invalid"), kBase + kResolved) << "not asked from a sandbox";
}

}  // namespace
}  // namespace mirelane
