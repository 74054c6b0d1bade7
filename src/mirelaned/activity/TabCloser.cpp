#include "mirelaned/activity/TabCloser.h"

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

std::string RecordingTabCloser::closeTab(const std::string& host, const std::optional<std::string>& browser) {
    {
        std::lock_guard lock(mutex_);
        closings_.emplace_back(host, browser);
    }
    simcontrol::appendLog(kFacility, "close " + host + (browser ? " in " + *browser : std::string()));
    return "Couldn't close that tab — this computer cannot drive its browsers.";
}

std::vector<std::pair<std::string, std::optional<std::string>>> RecordingTabCloser::closings() const {
    std::lock_guard lock(mutex_);
    return closings_;
}

}  // namespace mirelane
