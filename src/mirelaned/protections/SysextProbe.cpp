#include "mirelaned/protections/SysextProbe.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace mirelane {

struct SysextProbe::Waiter {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result> outcome;
};

// Shared with every callback handed to the system, so an answer that arrives
// after the probe is gone still finds a table to consume it in.
struct SysextProbe::Table {
    mutable std::mutex continuationsLock;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> continuations;
    std::uint64_t nextRequest = 1;
    DiagSink diag;

    // Takes the waiter of `request` out of the table; none when the request
    // was already answered.
    std::shared_ptr<Waiter> take(std::uint64_t request) {
        std::lock_guard lock(continuationsLock);
        const auto it = continuations.find(request);
        if (it == continuations.end()) return nullptr;
        auto waiter = std::move(it->second);
        continuations.erase(it);
        return waiter;
    }

    void complete(std::uint64_t request, Result outcome) {
        const auto waiter = take(request);
        if (!waiter) return;  // a second answer, or one after the time-out's winner was taken
        {
            std::lock_guard lock(waiter->mutex);
            waiter->outcome = std::move(outcome);
        }
        waiter->answered.notify_all();
    }

    void note(std::string_view text) const {
        if (diag) diag(text);
    }
};

SysextProbe::SysextProbe(SystemExtensions& extensions, DiagSink diag)
    : extensions_(extensions), table_(std::make_shared<Table>()) {
    table_->diag = std::move(diag);
}

std::size_t SysextProbe::outstandingRequests() const {
    std::lock_guard lock(table_->continuationsLock);
    return table_->continuations.size();
}

SysextProbe::Result SysextProbe::properties(const std::string& identifier, std::chrono::milliseconds timeout) {
    return await(identifier, &timeout);
}

SysextProbe::Result SysextProbe::submitPropertiesRequest(const std::string& identifier) {
    return await(identifier, nullptr);
}

SysextProbe::Result SysextProbe::await(const std::string& identifier, const std::chrono::milliseconds* timeout) {
    auto waiter = std::make_shared<Waiter>();
    std::uint64_t request = 0;
    {
        std::lock_guard lock(table_->continuationsLock);
        request = table_->nextRequest++;
        table_->continuations.emplace(request, waiter);
    }

    using Kind = SysextRequestEvent::Kind;
    extensions_.submitPropertiesRequest(
        identifier, [table = table_, request](const SysextRequestEvent& event) {
            switch (event.kind) {
            case Kind::foundProperties: table->complete(request, event.properties); break;
            case Kind::failed:
                table->complete(request, std::unexpected(SysextProbeError{SysextProbeError::Kind::system, event.error}));
                break;
            case Kind::finishedWithResult:
                table->note("SysextProbe: unexpected didFinishWithResult result=" + std::to_string(event.result) +
                            " for propertiesRequest");
                break;
            case Kind::replacingExtension:
                table->note("SysextProbe: unexpected actionForReplacingExtension for propertiesRequest");
                break;
            case Kind::needsUserApproval:
                table->note("SysextProbe: unexpected requestNeedsUserApproval for propertiesRequest");
                break;
            }
            return SysextReplacementAction::cancel;
        });

    std::unique_lock lock(waiter->mutex);
    if (!timeout) {
        waiter->answered.wait(lock, [&] { return waiter->outcome.has_value(); });
        return std::move(*waiter->outcome);
    }
    if (waiter->answered.wait_for(lock, *timeout, [&] { return waiter->outcome.has_value(); }))
        return std::move(*waiter->outcome);
    // The time-out won. The entry stays until the system answers, so that
    // the late answer is consumed there without effect.
    return std::unexpected(SysextProbeError::timeout());
}

}  // namespace mirelane
