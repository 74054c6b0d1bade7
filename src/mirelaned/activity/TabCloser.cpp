#include "mirelaned/activity/TabCloser.h"

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

void RecordingTabCloser::closeTab(const std::string& host, const std::optional<std::string>& browser) {
    {
        std::lock_guard lock(mutex_);
        closings_.emplace_back(host, browser);
    }
    simcontrol::appendLog(kFacility, "close " + host + (browser ? " in " + *browser : std::string()));
}

std::vector<std::pair<std::string, std::optional<std::string>>> RecordingTabCloser::closings() const {
    std::lock_guard lock(mutex_);
    return closings_;
}

}  // namespace mirelane
