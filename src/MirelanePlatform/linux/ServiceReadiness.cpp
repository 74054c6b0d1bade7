#include "MirelanePlatform/linux/ServiceReadiness.h"

#include <systemd/sd-daemon.h>

namespace mirelane {

void notifyServiceReady() {
    // The variable is left set: the programs start no children that are
    // services of their own, and a later readiness call stays harmless.
    (void)sd_notify(0, "READY=1");
}

}  // namespace mirelane
