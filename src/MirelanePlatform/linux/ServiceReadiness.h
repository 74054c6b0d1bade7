#pragma once

namespace mirelane {

// Tells the service manager that started this program (systemd, through
// NOTIFY_SOCKET, for a unit of Type=notify) that it is ready: its socket
// accepts, its filter decides, its guard answers. Nothing when no service
// manager asked (a sandbox, a terminal, a test): the call is always safe.
void notifyServiceReady();

}  // namespace mirelane
