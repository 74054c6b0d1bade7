#include "MirelanePlatform/SystemExtensions.h"

namespace mirelane {

namespace {

void refuse(const SystemExtensions::Callback& callback, const std::string& identifier) {
    SysextRequestEvent event;
    event.kind = SysextRequestEvent::Kind::failed;
    event.errorCode = 1;
    event.error = "Extensions cannot be installed here (" + identifier + ").";
    (void)callback(event);
}

}  // namespace

void SystemExtensions::submitActivationRequest(const std::string& identifier, Callback callback) {
    refuse(callback, identifier);
}

void SystemExtensions::submitDeactivationRequest(const std::string& identifier, Callback callback) {
    refuse(callback, identifier);
}

}  // namespace mirelane
