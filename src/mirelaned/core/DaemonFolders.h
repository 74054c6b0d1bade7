#pragma once

// The folders the daemon owns. Whatever other users may rename or write in
// them could stand in for the policy the extensions load or the state the
// daemon reads, so the daemon makes each one its own before it uses it: root's
// (the daemon's user's in a sandbox), not writable by group or others, the
// folders above it no looser, and anything another user put in it set aside.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mirelane {

struct DaemonFolder {
    std::filesystem::path folder;
    mode_t mode;
};

// The run folder (0755), the support folder (0755), the log identity's folder
// (0700) and the file logs' folder (0755).
std::vector<DaemonFolder> daemonFolders();

// Creates the folder when missing and makes it the daemon's own, as above;
// the error names the folder and why it cannot be used.
std::expected<void, std::string> secureDaemonFolder(const std::filesystem::path& folder, mode_t mode);

// Start-up: every daemon folder secured, and the entries that belong to
// another user set aside as "<name>.bad-<unix seconds>" (each reported through
// `setAside`). The first folder that cannot be secured ends it with its error.
std::expected<void, std::string> secureDaemonFolders(
    std::int64_t nowUnixSeconds, const std::function<void(const std::string&)>& setAside = {});

}  // namespace mirelane
