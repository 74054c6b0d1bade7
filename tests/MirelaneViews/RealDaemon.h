#pragma once

// The real mirelaned on a temporary root, for the view tests that run
// against it: its socket up, and setup completed as the client tool does it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane::testing {

// Whether `daemon` has its socket within `bound`; its standard error when not.
inline ::testing::AssertionResult daemonListening(const DaemonProcess& daemon,
                                                  std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (waitUntil([] { return std::filesystem::exists(Paths::daemonSocket()); }, bound)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << daemon.errorOutput();
}

#if defined(MIRELANE_CLIENT_BINARY)
// Completes setup on the daemon of `root` with the client tool; its standard
// error and output when that fails.
inline ::testing::AssertionResult setupCompleted(const std::filesystem::path& root) {
    ProcessRequest request;
    request.argv = {MIRELANE_CLIENT_BINARY, "setup", "completeSetup"};
    request.environment = {{"MIRELANE_ROOT", root.string()}, {"MIRELANE_PLATFORM", "sim"}};
    const auto result = ProcessRunner::shared().run(request);
    if (result && result->succeeded()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (result ? result->standardError + result->standardOutput : "");
}
#endif

#if defined(MIRELANED_BINARY)
// The fixture `Base` (which has the temporary `root`) with the real daemon
// on its root, ended before the fixture.
template <class Base>
class WithRealDaemon : public Base {
protected:
    // Starts the daemon; whether its socket came up.
    ::testing::AssertionResult startRealDaemon() {
        daemon = std::make_unique<DaemonProcess>(MIRELANED_BINARY, this->root.path(), work.path() / "daemon.err");
        return daemonListening(*daemon);
    }

    TempDir work;
    std::unique_ptr<DaemonProcess> daemon;
};
#endif

}  // namespace mirelane::testing
