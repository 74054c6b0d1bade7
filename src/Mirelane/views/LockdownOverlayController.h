#pragma once

// Placeholder until the lockdown overlay is built: bind() subscribes to the
// daemon client once and shows nothing yet.

namespace mirelane {

class DaemonClient;

class LockdownOverlayController {
public:
    static LockdownOverlayController& shared();
    // The first call follows the client's status; later calls do nothing.
    void bind(DaemonClient& client);
    bool isBound() const { return bound_; }

private:
    bool bound_ = false;  // touched on the main executor only
};

}  // namespace mirelane
