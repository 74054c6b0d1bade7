#include "mirelaned/serverlink/CommandDispatcher.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/enforcement/CommandDescriptions.h"

namespace mirelane {

namespace {

using Case = MLCommand::Case;

// The first n characters (whole UTF-8 sequences) of a text.
std::string prefixOf(const std::string& text, int n) {
    std::size_t end = 0;
    for (int i = 0; i < n && end < text.size(); ++i) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

}  // namespace

CommandDispatcher::CommandDispatcher(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      ownTasks_(deps_.tasks ? nullptr : std::make_unique<Dispatcher>(2)),
      tasks_(deps_.tasks ? deps_.tasks : ownTasks_.get()),
      timerQueue_(std::make_unique<SerialQueue>("local.mirelane.daemon.summary-debounce", *tasks_)) {
    if (!deps_.hostResolves) deps_.hostResolves = &CommandDispatcher::systemHostResolves;
}

CommandDispatcher::~CommandDispatcher() {
    if (debounceTimer_) debounceTimer_->cancel();
    debounceTimer_.reset();
    timerQueue_.reset();
    ownTasks_.reset();
}

bool CommandDispatcher::systemHostResolves(const std::string& host) {
    // Asking the machine's resolver about a public name sends a query off the
    // machine, which a sandbox never does: there the name counts as found and
    // the reply carries no resolver note.
    if (Paths::isSandboxed()) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (result) ::freeaddrinfo(result);
    return status == 0;
}

std::string CommandDispatcher::pendingNote(const std::string& reason) {
    return "\n\u26A0\uFE0F Saved, but not enforced yet \u2014 the content filter isn't active on this Mac (" + reason +
           "). It will apply automatically once the filter is enabled.";
}

void CommandDispatcher::task(std::function<void()> work) { tasks_->post(std::move(work)); }

void CommandDispatcher::reply(RuleAck ack) {
    if (!deps_.sendRuleAck) return;
    task([send = deps_.sendRuleAck, ack = std::move(ack)] { send(ack); });
}

// Its lines quote the server's messages (ids, senders, hosts).
void CommandDispatcher::diag(const std::string& line) {
    diagLogQuoting(deps_.opLog ? *deps_.opLog : OpLog::shared(), line);
}

void CommandDispatcher::scheduleDebouncedSummaryUpload() {
    if (debounceTimer_) debounceTimer_->cancel();
    debounceTimer_ = Timer::after(*timerQueue_, deps_.uploadDelay, [this, upload = deps_.uploadSummaryCache] {
        if (upload) task(upload);
    });
}

void CommandDispatcher::handleCommand(const MLCommand& command, const std::optional<std::string>& messageId,
                                      const std::optional<std::string>& requestedByAsSent) {
    // A known sender is one the family roster names or one paired on this
    // Mac (whose first roster may not have come yet). Anyone else is answered
    // as if no sender were named: the acknowledgement goes to the roster and
    // nothing is kept for it.
    std::optional<std::string> requestedBy = requestedByAsSent;
    if (requestedBy && !deps_.state.read([&](const DaemonState::Fields& f) {
            return f.familyParents.contains(*requestedBy) ||
                   std::any_of(f.pairedParents.begin(), f.pairedParents.end(),
                               [&](const DaemonParentInfo& p) { return p.publicKeyBase64 == *requestedBy; });
        })) {
        diag("handleCommand: requested_by not a parent of this family (" + prefixOf(*requestedBy, 12) +
             "\u2026); answering the roster");
        requestedBy.reset();
    }

    switch (command.kind()) {
        case Case::getReport: {
            MLCommand::GetReportPayload payload = *command.get<Case::getReport>();
            if (!payload.target) payload.target = "";
            if (deps_.runReportRequest)
                task([run = deps_.runReportRequest, payload = std::move(payload), requestedBy] { run(payload, requestedBy); });
            return;
        }
        case Case::listApps: {
            const std::optional<std::string> filter = command.get<Case::listApps>()->filter;
            if (deps_.runListApps) task([run = deps_.runListApps, filter, requestedBy] { run(filter, requestedBy); });
            return;
        }
        case Case::closeTab: {
            const auto& p = *command.get<Case::closeTab>();
            diag("MLCommand closeTab decoded host=" + p.host + " browser=" + p.browser.value_or("any"));
            if (deps_.closeTab)
                task([close = deps_.closeTab, host = p.host, browser = p.browser, requestedBy, messageId] {
                    close(host, browser, requestedBy, messageId);
                });
            return;
        }
        case Case::grantScreenTimeMinutes: {
            deps_.state.apply(command);
            const std::int64_t minutes = command.get<Case::grantScreenTimeMinutes>()->minutes;
            std::string summary = deps_.state.deviceTimeLimitMinutes()
                                      ? "Added " + std::to_string(minutes) + " min to today's screen time."
                                      : std::string(kNoBudgetText);
            reply(RuleAck{messageId, "grant_screen_time_minutes", "ok", std::move(summary), std::nullopt, requestedBy});
            return;
        }
        case Case::autoCloseRecreational:
        case Case::removeAutoCloseRecreational: {
            deps_.state.apply(command);
            scheduleDebouncedSummaryUpload();
            auto described = describeCommand(command);
            if (!described) return;
            if (command.kind() == Case::autoCloseRecreational && !(deps_.mdmEnrolled && deps_.mdmEnrolled()))
                described->second = std::string(kAutoCloseNeedsMDMText);
            reply(RuleAck{messageId, std::move(described->first), "ok", std::move(described->second), std::nullopt,
                          requestedBy});
            return;
        }
        default:
            break;
    }

    // The common path.
    const std::optional<std::string> refused = deps_.state.apply(command);
    if (!refused) scheduleDebouncedSummaryUpload();
    auto described = describeCommand(command);
    if (!described) return;
    if (refused) {
        // Nothing changed: the parent hears why, whatever the protections do.
        reply(RuleAck{messageId, std::move(described->first), "error", *refused, std::nullopt, requestedBy});
        return;
    }
    const SystemProtections::Readiness readiness =
        deps_.readiness ? deps_.readiness() : SystemProtections::Readiness{true, "ready"};
    std::string status = "ok";
    std::string summary = described->second;
    if (!readiness.ready) {
        status = "pending";
        summary += pendingNote(readiness.reason);
        if (requestedBy) deps_.state.recordPendingUnenforced(*requestedBy, described->second);
    }
    RuleAck ack{messageId, std::move(described->first), std::move(status), std::move(summary), std::nullopt,
                requestedBy};
    if (const auto* p = command.get<Case::unblockDomain>()) {
        // The resolver is asked off the receive thread; the reply waits for it.
        task([domain = p->domain, ack = std::move(ack), resolves = deps_.hostResolves,
              send = deps_.sendRuleAck]() mutable {
            if (!resolves(domain)) ack.summary += kUnresolvedNote;
            if (send) send(ack);
        });
        return;
    }
    reply(std::move(ack));
}

}  // namespace mirelane
