#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirelaneApple/commands/MLCommand.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

class DaemonState;
class Dispatcher;
class OpLog;
class SerialQueue;
class Timer;

// Where a parent command pushed by the server ends up: it is applied to the
// state, the requesting parent gets a rule acknowledgement ("ok", or
// "pending" while the content filter is not active, in which case the change
// is also kept for the notice once protections come up; "error" with the
// reason when the state refused the command and nothing changed), report and app-list
// requests are run, tab-closing requests handed on, and every policy change
// arms one debounced upload of the parents' summary cache.
//
// handleCommand runs on the server link's receive thread, one command at a
// time; it never waits for the network, the resolver, a tab closing or a
// report there: those run as tasks of their own.
class CommandDispatcher {
public:
    // One acknowledgement to a parent (the report sender's rule ack).
    struct RuleAck {
        std::optional<std::string> toolId;
        std::string tool;
        std::string status;
        std::string summary;
        std::optional<std::string> target;
        std::optional<std::string> requestedBy;
    };

    struct Dependencies {
        DaemonState& state;
        // The protections' readiness; default: ready.
        std::function<SystemProtections::Readiness()> readiness;
        // Whether the Mac is known to be MDM-enrolled (unknown counts as no).
        std::function<bool()> mdmEnrolled;
        // Sends one acknowledgement; none: nothing is sent.
        std::function<void(const RuleAck&)> sendRuleAck;
        // Runs a report request; none: nothing is run.
        std::function<void(const MLCommand::GetReportPayload&, const std::optional<std::string>& requestedBy)>
            runReportRequest;
        // Sends the app list; none: nothing is sent.
        std::function<void(const std::optional<std::string>& filter, const std::optional<std::string>& requestedBy)>
            runListApps;
        // Closes a host's tabs and answers the parent itself.
        std::function<void(const std::string& host, const std::optional<std::string>& browser,
                           const std::optional<std::string>& requestedBy, const std::optional<std::string>& messageId)>
            closeTab;
        // The parents' summary-cache upload; none: nothing is uploaded.
        std::function<void()> uploadSummaryCache;
        // Whether the system resolver finds an address; default: systemHostResolves.
        std::function<bool(const std::string& host)> hostResolves;
        OpLog* opLog = nullptr;          // default: OpLog::shared()
        Dispatcher* tasks = nullptr;     // where replies and reports run; default: a pool of the dispatcher's own
        std::chrono::milliseconds uploadDelay{std::chrono::seconds(5)};
    };

    explicit CommandDispatcher(Dependencies dependencies);
    // Cancels the debounce timer; tasks not yet started are dropped.
    ~CommandDispatcher();
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    void handleCommand(const MLCommand& command, const std::optional<std::string>& messageId,
                       const std::optional<std::string>& requestedBy);
    // Re-arms the one-shot timer: the upload runs once, uploadDelay after the
    // last change of a burst.
    void scheduleDebouncedSummaryUpload();

    // getaddrinfo, any family, stream sockets; from a sandbox root: yes, unasked.
    static bool systemHostResolves(const std::string& host);

    // The texts of the replies.
    static std::string pendingNote(const std::string& reason);
    static constexpr std::string_view kUnresolvedNote =
        "\nThe OS still can't resolve this domain. Your network or family DNS may be blocking it; if you want it "
        "through, disarm Family DNS in Settings.";
    static constexpr std::string_view kNoBudgetText =
        "Screen time is off, so there's no daily limit to add to. Turn on a daily screen-time limit first, then add "
        "extra time.";
    static constexpr std::string_view kAutoCloseNeedsMDMText =
        "Saved \u2014 but auto-close needs this Mac to be MDM-managed to actually close tabs.";

private:
    void task(std::function<void()> work);
    void reply(RuleAck ack);
    void diag(const std::string& line);

    Dependencies deps_;
    std::unique_ptr<Dispatcher> ownTasks_;
    Dispatcher* tasks_;
    std::unique_ptr<SerialQueue> timerQueue_;
    // Read and written only from handleCommand, which is never re-entered.
    std::shared_ptr<Timer> debounceTimer_;
};

}  // namespace mirelane
