#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MirelanePlatform/FlowSource.h"

namespace mirelane {

// Flows described as JSON lines, one verdict line answered per input line:
//   {"event":"new","id":"f1","url"?,"remoteHostname"?,"remoteHost"?,"remotePort"?,"protocol"?,"exe"?}
//     ("protocol": "tcp", the default, or "udp")
//   {"event":"data","id":"f1","hex":"16030100..."}     the flow's next outbound bytes
//   {"event":"end","id":"f1"}                            its outbound data ended
// answered by
//   {"id":"f1","verdict":"allow"|"drop"}
//   {"id":"f1","verdict":"peek","peekBytes":n}           (new: watch n outbound bytes)
//   {"id":"f1","verdict":"pass","passBytes":n,"peekBytes":m}
//   {"id":"f1","error":"..."}                            (a line that says nothing usable)
//
// The lines come from standard input (answers on standard output; the source
// ends with the input) or from the Unix socket "siftwall-flows.sock" in the
// run folder (mode 0600; each connection is one conversation).
//
// applySettings records the settings and appends them to
// <db>/sim/flow-source.log; it fails with the text of "applySettingsError" in
// <db>/sim/flow-source.json when that is set, or with the failure set by a test.
class SimFlowSource final : public FlowSource {
public:
    // Line length beyond which a line is refused (a 4096-byte peek is 8 KiB of hex).
    static constexpr std::size_t kMaxLineBytes = 1 << 20;
    // Flows one conversation may keep open at once.
    static constexpr std::size_t kMaxOpenFlows = 10000;

    explicit SimFlowSource(std::filesystem::path socketPath = defaultSocketPath());
    ~SimFlowSource() override;
    SimFlowSource(const SimFlowSource&) = delete;
    SimFlowSource& operator=(const SimFlowSource&) = delete;

    // <run folder>/siftwall-flows.sock
    static std::filesystem::path defaultSocketPath();
    // <db>/sim/flow-source.json and flow-source.log
    static std::filesystem::path scriptFile();
    static std::filesystem::path logFile();

    // Reads lines from `inputFd` and answers on `outputFd` instead of the
    // socket (standard input and output: 0 and 1). Call before delivering.
    void useStreams(int inputFd, int outputFd);

    void applySettings(const FilterSettings& settings, ApplyCompletion completion) override;
    std::expected<void, std::string> startDelivering(FlowProvider& provider, std::function<void()> ended) override;
    void stopDelivering() override;

    // Tests: makes applySettings fail with `error` (none: succeed again).
    void setApplySettingsFailure(std::optional<std::string> error);
    // The settings of the last successful applySettings.
    std::optional<FilterSettings> appliedSettings() const;

    // One conversation: answers each line by calling the provider (one call
    // at a time across conversations, under `providerMutex`).
    class Conversation {
    public:
        Conversation(FlowProvider& provider, std::mutex& providerMutex);
        // The answer to one line, without its line feed.
        std::string answer(std::string_view line);

    private:
        struct OpenFlow {
            Flow flow;
            std::uint64_t offset = 0;
        };
        FlowProvider& provider_;
        std::mutex& providerMutex_;
        std::map<std::string, OpenFlow, std::less<>> flows_;
    };

private:
    struct Worker;
    void serveStream(int inputFd, int outputFd, bool isSocket);
    void acceptLoop();

    std::filesystem::path socketPath_;
    std::optional<std::pair<int, int>> streams_;
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;          // guarded by mutex_
    std::optional<FilterSettings> applied_;       // guarded by mutex_
    FlowProvider* provider_ = nullptr;
    std::function<void()> ended_;
    std::mutex providerMutex_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;  // guarded by workersMutex_
    std::vector<int> connections_;       // guarded by workersMutex_
};

}  // namespace mirelane
