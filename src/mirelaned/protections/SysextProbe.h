#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/SystemExtensions.h"

namespace mirelane {

struct SysextProbeError {
    enum class Kind { timeout, system };
    Kind kind = Kind::timeout;
    // "timeout", or the system's own description of its failure.
    std::string description;

    static SysextProbeError timeout() { return {Kind::timeout, "timeout"}; }
    bool operator==(const SysextProbeError&) const = default;
};

// Asks the system which versions of a system extension are installed and in
// what state, and waits no longer than the caller says. Each request has its
// own waiter, recorded before the request is submitted so that an immediate
// answer finds it; the first answer of a request completes its waiter and
// removes it, so a waiter is resumed once at most. A request that loses the
// race against its time-out stays recorded until the system answers it; that
// late answer is then consumed and dropped. Thread-safe.
class SysextProbe {
public:
    using Result = std::expected<std::vector<SysextProperties>, SysextProbeError>;
    // Receives the diagnostic lines of unexpected callbacks.
    using DiagSink = std::function<void(std::string_view)>;

    SysextProbe(SystemExtensions& extensions, DiagSink diag);
    SysextProbe(const SysextProbe&) = delete;
    SysextProbe& operator=(const SysextProbe&) = delete;

    // The properties of `identifier` (possibly none), the system's error, or
    // SysextProbeError::timeout once `timeout` has passed without an answer.
    Result properties(const std::string& identifier, std::chrono::milliseconds timeout);
    // The same without a time limit: waits until the system answers.
    Result submitPropertiesRequest(const std::string& identifier);

    // Requests submitted and not answered yet (timed-out ones included).
    std::size_t outstandingRequests() const;

private:
    struct Waiter;
    struct Table;
    Result await(const std::string& identifier, const std::chrono::milliseconds* timeout);

    SystemExtensions& extensions_;
    std::shared_ptr<Table> table_;
};

}  // namespace mirelane
