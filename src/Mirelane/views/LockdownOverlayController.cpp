#include "Mirelane/views/LockdownOverlayController.h"

#include "Mirelane/core/DaemonClient.h"

namespace mirelane {

LockdownOverlayController& LockdownOverlayController::shared() {
    static auto* controller = new LockdownOverlayController();
    return *controller;
}

void LockdownOverlayController::bind(DaemonClient& client) {
    if (bound_) return;
    bound_ = true;
    // The overlay itself comes later; the subscription is already in place.
    client.addObserver([](DaemonClient::Field) {});
}

}  // namespace mirelane
