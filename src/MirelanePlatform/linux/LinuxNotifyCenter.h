#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "MirelanePlatform/NotifyCenter.h"

namespace mirelane {

// Notifications that cross processes: each name is a file in one shared
// folder (by default "notify" in the run folder, /var/run/mirelane, so under
// the filesystem root), and a post opens that file for writing and closes it.
// Observers watch the folder with inotify and hear every close-after-write of
// the file, whichever process made it. Works unprivileged wherever the folder
// is writable by the poster and readable by the observer; nothing of the post
// is kept but the empty file.
//
// One thread per instance (started by the first observation) reads the
// inotify events. When the folder is missing and cannot be created, or is
// removed, the thread re-arms its watch once a second until it exists.
class LinuxNotifyCenter final : public NotifyCenter {
public:
    explicit LinuxNotifyCenter(std::filesystem::path folder = defaultFolder());
    ~LinuxNotifyCenter() override;
    LinuxNotifyCenter(const LinuxNotifyCenter&) = delete;
    LinuxNotifyCenter& operator=(const LinuxNotifyCenter&) = delete;

    // <run folder>/notify
    static std::filesystem::path defaultFolder();
    const std::filesystem::path& folder() const { return folder_; }

    // Creates the folder (0755) when missing, then opens and closes the
    // name's file (created 0644; never through a symbolic link). A post that
    // fails (a folder its caller may not write, as root's is to a user) is
    // logged with its reason: the first failure of each name, and again
    // after that name's next success.
    bool post(std::string_view name) override;
    std::unique_ptr<Observation> observe(std::string_view name, SerialQueue& queue,
                                         std::function<void()> callback) override;

private:
    struct Watcher;
    std::filesystem::path folder_;
    std::unique_ptr<Watcher> watcher_;
    std::mutex failingMutex_;
    std::set<std::string> failing_;  // guarded by failingMutex_
};

}  // namespace mirelane
