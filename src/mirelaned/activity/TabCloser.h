#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelane {

// Closes the open browser tabs of a host (and its subdomains) in the console
// user's session, for the close-on-block pass: nobody is answered. Which
// browsers are driven, when no browser is named, is the closer's business.
// The daemon's closer is tab control (TabControlCloser).
class TabCloser {
public:
    virtual ~TabCloser() = default;
    virtual void closeTab(const std::string& host, const std::optional<std::string>& browser) = 0;
};

// A closer that drives no browser: it records each closing asked of it and
// appends it to the sim log "tabs.log" beside the other sims' logs.
class RecordingTabCloser final : public TabCloser {
public:
    static constexpr const char* kFacility = "tabs";

    void closeTab(const std::string& host, const std::optional<std::string>& browser) override;
    // Every closing so far: (host, browser), in the order they were asked.
    std::vector<std::pair<std::string, std::optional<std::string>>> closings() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<std::string>>> closings_;
};

}  // namespace mirelane
