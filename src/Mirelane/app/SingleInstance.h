#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;

namespace mirelane {

// One copy of the app per user and root. The first copy listens on a local
// socket named from the bundle identifier, the uid and a digest of the root
// (owner-only, and each peer's uid is checked); the check and the listen run
// under an flock, so two copies started together cannot both win. A
// duplicate hands its URLs (at most 64 KiB) to the first copy and learns its
// pid.
class SingleInstance {
public:
    static constexpr std::size_t kMaxMessageBytes = 64u << 10;

    // `onURLs` runs on the main thread for each duplicate's message (possibly
    // no URLs: then only the window comes forward).
    explicit SingleInstance(std::string bundleIdentifier);
    ~SingleInstance();

    // The first copy's pid when this copy is a duplicate (its URLs already
    // handed over); nothing when this copy is now the first one. Needs the
    // Qt application object.
    std::optional<std::int64_t> claim(const std::vector<std::string>& urls,
                                      std::function<void(std::vector<std::string>)> onURLs);

    // The socket's name for this user and root.
    const std::string& serverName() const { return name_; }

private:
    std::optional<std::int64_t> handOver(const std::vector<std::string>& urls);
    void listen(std::function<void(std::vector<std::string>)> onURLs);

    std::string name_;
    std::string lockPath_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace mirelane
