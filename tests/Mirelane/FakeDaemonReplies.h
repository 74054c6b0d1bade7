#pragma once

// What the app's tests answer in place of the daemon: a connected status
// with setup complete, an update on offer, the administrator challenge and
// the exchanges received.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Mirelane/core/DaemonTransport.h"
#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane::testing {

inline constexpr const char* kChallengeNonce = "0123456789abcdef0123456789abcdef";

// The file whose content proves the administrator read of the challenge;
// "session-challenge-" names the session's.
inline std::filesystem::path challengeFile(const std::string& prefix = "challenge-") {
    return Paths::runDir() / (prefix + kChallengeNonce);
}

// The daemon's reply to /auth-challenge, naming that file.
inline std::string challengeReply(const std::string& prefix = "challenge-") {
    return nlohmann::json{{"nonce", kChallengeNonce}, {"path", challengeFile(prefix).string()}}.dump();
}

// Connected to the server, setup complete; nothing else set.
inline DaemonStatus connectedStatus() {
    DaemonStatus status;
    status.connectionStatus = "connected";
    status.isSetupComplete = true;
    return status;
}

// An update to version 2.0 (build 200), downloaded from loopback.
inline AvailableUpdate offeredUpdate() {
    AvailableUpdate update;
    update.version = "2.0";
    update.build = "200";
    update.url = "https://127.0.0.1/u";
    return update;
}

// The status as the daemon sends it.
inline std::string encoded(const DaemonStatus& status) { return *wireJSONEncoder().encode(status); }

// The exchanges of `all` whose path starts with `prefix`, in order.
inline std::vector<DaemonExchange> startingWith(const std::vector<DaemonExchange>& all, const std::string& prefix) {
    std::vector<DaemonExchange> matching;
    for (const auto& e : all) {
        if (e.path.starts_with(prefix)) matching.push_back(e);
    }
    return matching;
}

}  // namespace mirelane::testing
