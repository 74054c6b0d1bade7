#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mirelane {

// Every absolute path of the system comes from here. Paths are the system's own
// (macOS-style) locations resolved under a filesystem root: "/" by default,
// moved by the environment variable MIRELANE_ROOT (tests and scripts/run use a
// temporary root and run unprivileged). An installed Linux system (the Linux
// platform, MIRELANE_PLATFORM=linux, on the real root) keeps its files where
// Debian expects them: the Mac's folders are mapped by one table (see
// debianPath), which every path below follows.
class Paths {
public:
    using path = std::filesystem::path;

    // The filesystem root: the test override, else MIRELANE_ROOT, else "/".
    static path root();
    // Whether the root is `p`, without copying it: for callers that keep
    // paths built under the root and check it on every use.
    static bool rootIs(const path& p);
    // True when the root is not "/" (a sandbox).
    static bool isSandboxed();
    // Maps one of the system's absolute paths under the root (through the
    // Debian table when usesDebianFolders()).
    static path under(std::string_view absolute);
    // True for the Linux platform on the real root: no MIRELANE_ROOT (nor a
    // test's root) and MIRELANE_PLATFORM=linux.
    static bool usesDebianFolders();
    // The Debian folder of one of the system's absolute paths: the longest
    // entry of the table that is a whole-component prefix of `absolute` is
    // replaced; a path the table does not name is returned as it is.
    //   /Library/Application Support/Mirelane  -> /var/lib/mirelane
    //   /var/db/mirelane                       -> /var/lib/mirelane/db
    //   /Library/Group Containers              -> /var/lib/mirelane/group-containers
    //   /Library/Caches/Mirelane               -> /var/cache/mirelane
    //   /var/run/mirelane                      -> /run/mirelane
    //   /Library/Logs/Mirelane                 -> /var/log/mirelane
    //   /Library/Application Support/Mirelane/mirelaned.log
    //                                          -> /var/log/mirelane/mirelaned.log
    //   /etc/mirelane                          -> /etc/mirelane
    //   /Applications/Mirelane.app             -> /usr/lib/mirelane/Mirelane.app
    //   /Library/LaunchDaemons/local.mirelane.mac.daemon.plist
    //                                          -> /lib/systemd/system/mirelaned.service
    static path debianPath(std::string_view absolute);

    // Overrides the root for this process (tests); an empty path clears it.
    static void setRootForTesting(const path& root);

    // Shared state and policy: /Library/Application Support/Mirelane
    static path appSupport();
    // File logs: /Library/Logs/Mirelane
    static path systemLogs();
    // Socket and challenge files: /var/run/mirelane
    static path runDir();
    // The daemon's socket: /var/run/mirelane/mirelaned.sock
    static path daemonSocket();
    // The daemon's readable log, the operation log's mirror:
    // /Library/Application Support/Mirelane/mirelaned.log (beside the other
    // logs, in /var/log/mirelane, in the Debian folders).
    static path daemonLog();
    // Log identity and pending operation log: /var/db/mirelane
    static path dbDir();
    // The shared event log: /Library/Application Support/Mirelane/events.jsonl
    static path eventsFile();
    // Installed applications: /Applications
    static path applications();
    // The product's app bundle: /Applications/Mirelane.app
    static path appBundle();
    // Launch daemons: /Library/LaunchDaemons
    static path launchDaemons();
    // The daemon's own job: /Library/LaunchDaemons/local.mirelane.mac.daemon.plist
    // (its systemd unit in the Debian folders).
    static path daemonJob();
    // The code-signing identities of executables on Linux: /etc/mirelane/code-signers.json
    static path codeSignerTable();
    // The system's store of installed configuration profiles: /var/db/ConfigurationProfiles/Store
    static path configurationProfileStore();
    // What belongs to the running machine rather than to one installation,
    // and so is never moved under the root: /run (the content filter's hold
    // on a network namespace's chain, which every root's filter must see).
    static path machineRunDir();

    // A user's home folder. On the real root it is the account's home from the
    // user database; under a sandbox root it is <root>/Users/<name> (root's is
    // <root>/var/root), so nothing outside the sandbox is ever touched.
    static path homeOf(uid_t uid);
    // A user's Library folder: <home>/Library (the Mac's; a Linux home has
    // none, and the Debian folders below do not use it).
    static path libraryOf(uid_t uid);
    // The user's own Application Support folder for the app: <home>/Library/Application Support/Mirelane.
    // In the Debian folders the user's data folder: $XDG_DATA_HOME/mirelane
    // for the calling user when it is set (an absolute path), else
    // <home>/.local/share/mirelane.
    static path userAppSupport(uid_t uid);
    // The app's preferences: <home>/Library/Preferences/local.mirelane.mac.json.
    // In the Debian folders in the user's configuration folder:
    // $XDG_CONFIG_HOME/mirelane (as above), else <home>/.config/mirelane.
    static path userPreferences(uid_t uid);
    // The user's own log folder: <home>/Library/Logs/Mirelane. In the Debian
    // folders a Linux home's own place for logs, the user's state folder:
    // $XDG_STATE_HOME/mirelane (as above), else <home>/.local/state/mirelane.
    static path userLogs(uid_t uid);
    // The app's own log: <userAppSupport>/mirelane-app.log; in the Debian
    // folders <userLogs>/mirelane-app.log.
    static path appLog(uid_t uid);
    // The account name of a uid, when the user database knows it.
    static std::optional<std::string> userName(uid_t uid);
};

}  // namespace mirelane
