#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "MirelaneSharedNativeSMP/SMPTransport.h"
#include "support/SmpTestRelay.h"

namespace mirelane::testing {

// Collects the queue client's diagnostic lines while it lives.
class SmpLogCapture {
public:
    SmpLogCapture() {
        smpLogHandler.set([this](const std::string& line) {
            std::lock_guard guard(mutex_);
            lines_.push_back(line);
        });
    }
    ~SmpLogCapture() { smpLogHandler.reset(); }
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline SMPTransport::Config relayConfig(const SmpTestRelay& relay, std::string fingerprint = "",
                                        std::string host = "127.0.0.1") {
    if (fingerprint.empty()) fingerprint = SmpTestPki::shared().caFingerprint + "=";
    return SMPTransport::Config{std::move(host), relay.port(), std::move(fingerprint), 16384};
}

inline const TransportError* transportError(const SmpError& error) { return std::get_if<TransportError>(&error); }

inline bool isTransport(const SmpError& error, TransportError::Kind kind) {
    const auto* t = transportError(error);
    return t && t->kind == kind;
}

}  // namespace mirelane::testing
