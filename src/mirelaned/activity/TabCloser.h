#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelane {

// Closes the open browser tabs of a host in the console user's session and
// answers with a sentence for the parent. Which browsers are driven, when no
// browser is named, is the closer's business.
class TabCloser {
public:
    virtual ~TabCloser() = default;
    virtual std::string closeTab(const std::string& host, const std::optional<std::string>& browser) = 0;
};

// The closer where no browser can be driven (there are no Apple Events on
// Linux): it records each closing asked of it, appends it to the sim log
// "tabs.log" beside the other sims' logs, and answers honestly that it
// closed nothing.
class RecordingTabCloser final : public TabCloser {
public:
    static constexpr const char* kFacility = "tabs";

    std::string closeTab(const std::string& host, const std::optional<std::string>& browser) override;
    // Every closing so far: (host, browser), in the order they were asked.
    std::vector<std::pair<std::string, std::optional<std::string>>> closings() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<std::string>>> closings_;
};

}  // namespace mirelane
