#include "Mirelane/viewmodels/StartingVM.h"

namespace mirelane {

StartingVM StartingVM::make(std::optional<bool> daemonReachableAfterStartup, std::int64_t daemonRetryAttempt,
                            bool retrying) {
    StartingVM vm;
    vm.notResponding = daemonReachableAfterStartup == false;
    if (!vm.notResponding && daemonRetryAttempt >= 2) vm.waitingLine = kWaitingLine;
    if (retrying) {
        vm.retryLabel = kRetrying;
        vm.retrySpinner = true;
        vm.retryEnabled = false;
    }
    return vm;
}

}  // namespace mirelane
