#pragma once

#include <atomic>

namespace mirelane {

class DaemonState;

// Fetches the child's policy from the product's server and reconciles the rules.
//
// MINIMAL FORM. refresh() fetches nothing: it does nothing while the child id
// or the device key is missing, which is always the case until the server
// link exists. The in-flight mark is the full behaviour: at most one refresh
// runs at a time, and claiming it is atomic (tryBeginRefresh), so the poll
// timer and the server-message handlers can test and set it from any thread.
// The server-link subsystem replaces this file; keep these names when it does.
class PolicyClient {
public:
    explicit PolicyClient(DaemonState& state) : state_(state) {}
    virtual ~PolicyClient() = default;

    // Claims the in-flight mark; false when a refresh already runs.
    bool tryBeginRefresh() { return !inflight_.exchange(true); }
    // Runs one refresh and then clears the mark.
    void refresh() {
        fetchAndReconcile();
        inflight_.store(false);
    }
    bool inflight() const { return inflight_.load(); }

protected:
    virtual void fetchAndReconcile() {}
    [[maybe_unused]] DaemonState& state_;

private:
    std::atomic<bool> inflight_{false};
};

}  // namespace mirelane
