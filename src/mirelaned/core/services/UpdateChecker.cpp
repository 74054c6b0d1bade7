#include "mirelaned/core/services/UpdateChecker.h"

namespace mirelane {

bool UpdateChecker::sysextsLagBundle() {
    // No cached versions exist until the functional-version refresh runs.
    return false;
}

}  // namespace mirelane
