#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "MirelanePlatform/linux/X11ActiveWindow.h"

namespace mirelane {

class CodeSigning;

// Which application a process is, from the program it runs and never from
// anything it says of itself (a window's class, its title): the signing
// identifier the signer table gives its executable's content; else the
// identifier of a desktop entry in the system's application folders (root's
// files) that starts that executable; else the executable's path.
class ProcessApplications {
public:
    explicit ProcessApplications(const CodeSigning* signing,
                                 std::vector<std::filesystem::path> desktopFolders = standardDesktopFolders(),
                                 std::filesystem::path proc = "/proc");

    // The system's application folders (DesktopFileAppNames's).
    static std::vector<std::filesystem::path> standardDesktopFolders();

    // None when the process is gone or its program cannot be read.
    std::optional<std::string> applicationId(pid_t pid) const;
    // The identifier of the desktop entry ("<id>.desktop") whose Exec program
    // or TryExec is `executable` (links resolved on both sides).
    std::optional<std::string> desktopEntryFor(const std::filesystem::path& executable) const;

    // The program of a desktop entry's Exec value: its first word (quotes
    // removed, an "env" and its assignments skipped), looked up in the
    // system's program folders when it has no folder of its own.
    static std::optional<std::filesystem::path> execProgram(std::string_view exec);

private:
    void refreshIndex() const;

    const CodeSigning* signing_;
    std::vector<std::filesystem::path> folders_;
    std::filesystem::path proc_;
    // Executable (canonical) to desktop entry identifier, rebuilt when a
    // folder changes.
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> folderTimes_;
    mutable std::map<std::filesystem::path, std::string> index_;
    mutable bool indexed_ = false;
};

// The application in front, from the active window: its process's
// application when the window names a process, its class only when it does
// not.
std::optional<std::string> frontApplicationOf(const X11ActiveWindow& window, const ProcessApplications& applications);

}  // namespace mirelane
