#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MirelanePlatform/AuthSource.h"

namespace mirelane {

class CodeSigning;

// Authorisation events from the Linux kernel through fanotify permission
// events: launches (FAN_OPEN_EXEC_PERM) and opens (FAN_OPEN_PERM). Rename,
// unlink and signal have no permission event on Linux and are not
// subscribed. The kernel cannot grant an open part of its flags: an answer
// that grants fewer flags than were asked for denies the open (EPERM).
//
// Places. Either single folders with their direct children (what tests
// watch), or every filesystem mounted at or below given folders: those there
// at the start and each one mounted later as it appears (the mount table is
// watched), the kernel's own pseudo filesystems left out.
//
// Threads. A pool of deciders, one of which at a time waits on the group:
// when events come, it hands the reading to another (the pool grows while
// none is free, up to `maxDeciders` besides those waiting for another's
// reading of the same file or for their turn in their user's line of files
// to read (see SignerTable), and each decider beyond two ends once it has had
// nothing to do for a second) and decides the first event itself, so
// the thread the kernel woke is the one that answers, and one slow decision
// never holds up another process's. Events of this process's own threads are
// allowed as soon as they are read, by whichever thread reads (its own opens
// never wait on itself). The instigator and the open flags are read only
// when the handler asks (AuthMessage::readDetails). Every event is answered
// exactly once (an atomic flag per event); its descriptor is closed when the
// last user lets go of it. Event files are opened non-blocking: a file whose
// owner holds a lease on it cannot hold the reader until the lease breaks
// (the kernel refuses that one open instead).
//
// A watcher thread follows the mount table, reads events itself while every
// decider is busy and the pool is full (they wait for the first decider
// free), and keeps the watchdog: an event still unanswered after
// `answerDeadline` is answered for it and logged: allowed when root
// instigated it (the system must not hang on a stuck guard), refused for
// anyone else, so making the guard slow never lets a program through.
//
// Stopping never waits on the group, nor on a reader. stop() has a thread
// read for a moment (allowing what it reads, the source's own opens among
// them) while the decisions under way end with their own answers, allows
// whatever is still pending, and closes the group (the kernel allows whatever
// it still holds, and no later open waits on it) before it waits for any
// thread, and then only for a moment: the kernel opens each event's file for
// the thread that reads it, and on a FUSE filesystem that open waits for the
// filesystem's server, which may never answer. A thread still held then is
// left behind (the process can end with it); destroying the source, or
// starting it again, waits for it.
//
// Cached answers. An open answered with `cache` leaves an ignore mark on the
// file, so the kernel lets its next opens through without asking (launches
// are never left to it), until the file is written to (the kernel drops a
// mark placed without FAN_MARK_IGNORED_SURV_MODIFY at the first write,
// truncation or other change it reports) or clearCache() runs. Only a regular
// file on a local filesystem is left to the kernel.
//
// A change through a shared writable mapping is not reported to fanotify at
// all, and a user can make one to any file they can write. Such a mapping
// needs a descriptor open for writing, so a file someone other than root can
// change is left to the kernel only while nobody has it open for writing,
// and only as long as that lasts: the source holds a read lease on it (which
// the kernel refuses while a writer exists), and the first open for writing
// or truncation breaks the lease; the kernel holds that opener back and tells
// the source (a real-time signal to its lease thread, which alone receives
// it), which drops the mark before it lets the lease go. The opener then
// proceeds, and every later open is judged again. At most `maxLeasedFiles`
// such files are kept, and never more than a quarter of the descriptors the
// process may open (the oldest is judged again when one more comes); each
// holds a descriptor. A writer that opens with O_NONBLOCK is refused with
// EWOULDBLOCK once while the lease is let go, as for any leased file. A file
// that root alone can change needs no lease: root is trusted not to rewrite
// its own files through a mapping.
//
// Memory files. While it runs, the source can hold vm.memfd_noexec at 2 (no
// memory file can be executed: such a file lies on no filesystem the group
// has marked) and put the previous value back at stop. Where that setting is
// missing or left alone, it can mark the filesystem behind memory files
// (reached through a memory file of its own) for launches; a kernel that
// allows neither leaves memory files unjudged, and degraded() says so.
//
// Kernel settings. Any other setting given (closing user namespaces, so that
// no user can mount a filesystem of their own) is held the same way while
// it runs; the values found are written to `settingsRecord` first, so a
// start after a crash puts back the values from before, not its own.
//
// Containers. Inside a container (detected as systemd does), the
// filesystems under the given folders are marked mount by mount: a
// filesystem there may be shared with the host, whose processes are not this
// guard's to judge.
//
// Users' own filesystems. A filesystem whose server a user runs (a FUSE
// mount whose user_id is not root's, every FUSE mount of a namespace in
// another user namespace, each mount below one, an overlay with a layer on
// one) is never marked: the kernel opens each event's file for the thread
// that reads it, and on FUSE that open is a request the user's server
// answers, or never does. Nor is any file there opened or looked at through
// a request (the instigator's program on one has no identity). While such a
// filesystem is mounted, degraded() says "user filesystems". So that users
// cannot mount one while the source runs, the programs in
// `refusedToUsers` (fusermount, which mounts FUSE for users as root) are
// refused to everyone but root: by their content, and by the file behind
// their path now, so a hard link, a copy or a new version is refused too.
// A user namespace that a user made before the start (found through the
// processes in it) allows a filesystem of one's own that no mark can cover
// in time (a new mount namespace made from it, a mount never attached, a
// mount that wins the race to its mark): degraded() says "earlier user
// namespaces" for the rest of the run once one is seen.
//
// Other mount namespaces. Every filesystem is covered however a process
// sees it: the mount namespaces of every process /proc shows (those made
// before the source started, a user's own sandbox, the machine's first one
// when the source runs in a private one) are found at start and every
// moment after, and their mounts under the given folders are marked as the
// source's own are (reached through /proc/<pid>/root); a change of their
// mount tables is followed as the source's own is. A namespace that cannot
// be reached makes degraded() say "other mount namespaces".
class FanotifyAuthSource final : public AuthSource {
public:
    struct Options {
        // Single folders, each with its direct children.
        std::vector<std::filesystem::path> folders;
        // Every filesystem mounted at or below each of these, now and later;
        // {"/"}: every filesystem of the machine.
        std::vector<std::filesystem::path> filesystemsUnder;
        std::chrono::milliseconds answerDeadline{3000};
        // The memory-file execution setting, raised to 2 while the source
        // runs; none: left alone.
        std::optional<std::filesystem::path> memfdNoexecSetting;
        // The most decisions under way at once.
        std::size_t maxDeciders = 64;
        // The most files others than root can change that are left to the
        // kernel at once (each holds a descriptor and a lease); 0: none.
        std::size_t maxLeasedFiles = 4096;
        // Where the setting above cannot be held (missing, or not given):
        // mark the filesystem behind memory files for launches, which
        // judges every memory file launched on the machine.
        bool markMemoryFiles = false;
        // Kernel settings held at a value while the source runs (one the
        // kernel lacks is left out), each put back at stop.
        struct Setting {
            std::filesystem::path path;
            std::string value;
            // What is missing when it cannot be held (degraded()).
            std::string protection;
        };
        std::vector<Setting> heldSettings;
        // Where the values to put back are kept while they are held; none:
        // in memory only.
        std::optional<std::filesystem::path> settingsRecord;
        // Whether it runs in a container; none: detected at start.
        std::optional<bool> inContainer;
        // Programs launched by root alone (see "Users' own filesystems").
        std::vector<std::filesystem::path> refusedToUsers;
    };
    // The programs that mount FUSE filesystems for users (setuid root).
    static std::vector<std::filesystem::path> fuseMounters();
    static constexpr const char* kMemfdNoexecSetting = "/proc/sys/vm/memfd_noexec";
    // The settings that close user namespaces to everyone but root where the
    // kernel has one for that (Debian's kernel.unprivileged_userns_clone),
    // and otherwise to everyone (user.max_user_namespaces: root's services
    // that ask for a user namespace of their own cannot start either).
    static std::vector<Options::Setting> closedUserNamespaces(const std::filesystem::path& procSys = "/proc/sys");
    // Whether the system under `root` is a container, as systemd tells:
    // /run/systemd/container, "container=" in the first process's
    // environment, /.dockerenv or /run/.containerenv.
    static bool runsInContainer(const std::filesystem::path& root = "/");

    // `signing` gives the identity of each event's file (read through the
    // event's descriptor) and of the instigating process (through
    // /proc/<tid>/exe); it must outlive the source.
    FanotifyAuthSource(const CodeSigning& signing, Options options);
    ~FanotifyAuthSource() override;

    std::expected<void, AuthSourceError> start(const std::vector<AuthKind>& kinds, Handler handler) override;
    void stop() override;
    void clearCache() override;
    // While kept, a stop or a failed start leaves the kernel settings held
    // and their record in place: they are another guard's to put back (a
    // successor starting beside it, or the one that takes over from it).
    void keepSettings(bool keep) { keepSettings_ = keep; }
    // Another guard process whose events are let through as this process's
    // own are (0: none), while one hands over to the other: each judges the
    // other's opens, and to judge one it reads a file the other must judge
    // first (the program behind it, the signer table), so neither would
    // decide before the deadline.
    void trustPeer(pid_t peer) { peer_ = peer; }
    // Told of each event the source refuses by itself, with no decision of
    // the handler's (the watchdog's, when none came in time; a FUSE mounter
    // run by a user): its kind and its file's path where it can be read.
    // Set before start().
    using Refused = std::function<void(AuthKind kind, const std::optional<std::string>& path)>;
    void onOwnRefusal(Refused observer) { ownRefused_ = std::move(observer); }

    // --- Reading a waiting opener's request (exposed for tests) -------------
    // A thread's pending system call as /proc/<tid>/syscall shows it: the
    // number and its six arguments; none when the thread is not in one.
    struct SyscallState {
        long number = -1;
        std::array<std::uint64_t, 6> args{};
    };
    static std::optional<SyscallState> parseSyscall(std::string_view text);
    // The Linux open flags of a pending open, openat or creat, read-only for
    // the program file a launch opens; none for any other call (openat2's
    // lie in the caller's memory, which the caller can change after the
    // kernel read them) or when they cannot be read.
    static std::optional<std::uint64_t> openFlagsOf(pid_t tid, const SyscallState& state);
    static std::optional<std::uint64_t> pendingOpenFlags(pid_t tid);
    // Linux open flags in the authorisation values (read, write, append,
    // truncate).
    static std::uint32_t authFlagsOf(std::uint64_t linuxFlags);
    // The flags an open counts with when its own cannot be read: a write.
    static constexpr std::uint32_t kUnknownOpenFlags = authopen::kRead | authopen::kWrite;

    // --- Places (exposed for tests) ------------------------------------------
    // One line of /proc/<pid>/mountinfo: the mount's id, where it is mounted
    // (escapes decoded) and its filesystem type.
    struct Mount {
        int id = 0;
        std::string mountPoint;
        std::string type;
        int parent = 0;            // the mount it is mounted on
        std::string superOptions;  // its filesystem's options, as the table writes them
        std::string device;        // "major:minor" of its filesystem
        bool operator==(const Mount&) const = default;
    };
    static std::vector<Mount> parseMountInfo(std::string_view text);
    // The mounts of `table` whose files a user's own server gives: a FUSE
    // mount whose user_id is not 0 (any FUSE mount when the table is seen
    // from another user namespace, where user ids are its own), every mount
    // below one, and an overlay with a layer on one.
    //
    // An overlay's layers are told by what they are, not by how their paths
    // are spelled: `whereIs` gives the id of the mount a layer's path
    // reaches (none: it cannot be told), given the mounts known to be users'
    // so far. Seen from another user namespace, an overlay that is one of
    // `rootsOverlays` (the devices of root's own overlays, as the source's
    // own namespace has them) is root's; any other is a user's unless each of
    // its layers is found on a mount that is not. `known`: mounts already
    // found to be users' (by id and device), which stay so while mounted.
    using LayerMount = std::function<std::optional<int>(std::string_view layer, const std::set<int>& users)>;
    static std::set<int> usersMounts(const std::vector<Mount>& table, bool otherUserNamespace,
                                     const LayerMount& whereIs = {}, const std::set<std::string>& rootsOverlays = {},
                                     const std::set<std::pair<int, std::string>>& known = {});
    // The mount the absolute path `layer` reaches from `rootFd` (a
    // namespace's root, whose mounts `table` lists), walked name by name,
    // its symbolic links followed from that root: a mount of `users` as soon
    // as the walk reaches one; none when it cannot be told. No name is
    // looked up on a mount of `users`, on a FUSE filesystem, or on an overlay
    // other than one of `rootsOverlays` (which may ask a FUSE server in
    // turn): the walk sends no request to any user's server.
    static std::optional<int> layerMount(int rootFd, std::string_view layer, const std::vector<Mount>& table,
                                         const std::set<int>& users, const std::set<std::string>& rootsOverlays = {});
    // The kernel's own filesystems (proc, sysfs, cgroups, device nodes, ...),
    // where no program or document of a user lies.
    static bool isKernelFilesystem(std::string_view type);
    // Whether the kernel may be left to answer later opens of the file open
    // at `fd` (while it stays unchanged): a regular file on a local
    // filesystem.
    static bool mayLeaveToKernel(int fd);
    // Whether root alone can change the file open at `fd` (its content, its
    // mode or its owner).
    static bool onlyRootCanChange(int fd);
    // How many files others can change are left to the kernel now.
    std::size_t leasedFiles() const;
    // The mount points whose filesystems are marked now: the source's own
    // namespace's, then other namespaces' as /proc/<pid>/root<point>.
    std::vector<std::string> markedMounts() const;
    // Whether mounts rather than whole filesystems are marked.
    bool marksMounts() const { return markMounts_; }
    // The protections asked for that this system does not give, while it
    // runs: "memory files" (launches from memory are not judged), "other
    // mount namespaces" (some process's mounts could not be reached), "user
    // filesystems" and "earlier user namespaces" (see "Users' own
    // filesystems"), and the protection named by each held setting that
    // could not be held.
    std::vector<std::string> degraded() const;

private:
    struct Event;
    void watch();
    void decide();
    // With mutex_ held: a thread of the source, counted as running until
    // its body returns.
    std::thread startThreadLocked(std::function<void()> body);
    // stop()'s reader while the decisions under way end.
    void drain();
    // Closes the group; with markMutex_ held, or by stop() when it could
    // not be taken in time.
    void closeGroupLocked();
    // What the threads may use until they end: the mount tables, the wake
    // pipe, the group's number.
    void releaseThreadResources();
    // Waits for the threads a stop left behind (if any), then lets go of
    // what they may have used.
    void joinLeftBehind();
    // Reads the events waiting (without blocking): this process's own are
    // allowed at once, the others come back, counted as pending.
    std::vector<std::shared_ptr<Event>> readAvailable();
    void addDeciderLocked();
    // Whether the pool may not grow: `maxDeciders` deciders, not counting
    // those waiting for another's reading of the same file.
    bool poolFullLocked() const;
    // A decider waits for another's reading (true), or no longer (false).
    void parkDecider(bool parked);
    // The watcher's: joins the deciders that ended after idling.
    void joinRetired();
    void deliver(const std::shared_ptr<Event>& event, const Handler& handler);
    bool answer(Event& event, bool allow);
    void answerOverdue(bool stopping);
    // The watcher's: when the reader has been in a read too long (its own
    // open of an event's file waits on the group), another thread reads.
    void relieveStuckReader();
    bool isOwnThread(pid_t tid) const;
    // With markMutex_ held.
    std::expected<void, AuthSourceError> markFolders();
    // Marks the filesystems not marked yet; false when some were to be
    // marked and none could be.
    bool markFilesystems();
    // Leaves the file's later opens to the kernel; `lease`: the one taken
    // for a file others can change before it was judged (none: such a file
    // is not left to the kernel).
    void leaveToKernel(Event& event, std::uint64_t generation, std::optional<std::uint64_t> lease);
    // Before a file others can change is judged: a read lease on it, so that
    // an open for writing from now on is heard of; none when the file needs
    // none, or has a writer (`writers` then set), or cannot be leased.
    std::optional<std::uint64_t> leaseForJudging(int eventFd, bool& writers);
    // Whether the lease taken for judging still holds: nobody opened its
    // file for writing since.
    bool leaseHolds(std::uint64_t lease) const;
    // Lets a lease go unless its file was left to the kernel.
    void dropUnmarkedLease(std::uint64_t lease);
    // With markMutex_ held: drops one leased file's mark, then its lease.
    void releaseLeaseLocked(int fd);
    void releaseAllLeasesLocked();
    // The lease thread: hears of broken leases and releases them.
    void watchLeases(int signals);
    void holdSettings();
    void restoreSettings();
    void markMemoryFilesystem();
    // Finds the other mount namespaces and marks their mounts (the watcher's
    // alone once it runs, like everything about namespaces_).
    void coverNamespaces();
    struct MountNamespace;
    // Marks the namespace's mounts not marked yet; false when it could not
    // be reached.
    bool markNamespace(MountNamespace& space);
    // Whether the user namespace `inode` (of process `pid`) is a user's,
    // made before the start; looked at once per namespace.
    void lookAtUserNamespace(pid_t pid, std::uint64_t inode);
    // Whether the file open at `pathFd` (O_PATH) lies on a user's own
    // filesystem, or may: one the process `tid` sees that the source cannot
    // tell apart. Sends no request to any filesystem.
    bool mayBeUsersFile(int pathFd, pid_t tid) const;
    // Whether the launch of `event` is refused here, before any judging: one
    // of `refusedToUsers` by anyone but root.
    bool refusedToUser(const Event& event);
    // The programs of `refusedToUsers` as they are at start (read before
    // the first mark).
    void readRefusedPrograms();
    void forgetNamespaces();

    const CodeSigning& signing_;
    Options options_;
    // Set under markMutex_; the threads start() creates read it freely.
    // At stop its descriptor is replaced by one that reads nothing and takes
    // no answer (heldGroup_), kept until every thread that may still name it
    // has ended, so no thread writes to a descriptor reused since.
    std::atomic<int> group_{-1};
    int heldGroup_ = -1;
    std::atomic<bool> drained_{false};  // stop()'s reader may end
    std::atomic<int> deciding_{0};  // deciders handling an event now
    bool markMounts_ = false;
    int wake_[2] = {-1, -1};
    int mountTable_ = -1;  // the mount table, polled for changes
    std::uint64_t mask_ = 0;  // guarded by markMutex_
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::shared_ptr<const Handler> handler_;
    Refused ownRefused_;
    std::thread watcher_;
    std::vector<Options::Setting> settingsBefore_;  // the values to put back
    std::atomic<bool> memoryFilesJudged_{true};
    bool memfdHeld_ = false;  // set by holdSettings()
    std::atomic<bool> keepSettings_{false};  // see keepSettings()
    std::atomic<pid_t> peer_{0};             // see trustPeer()
    struct MountNamespace {
        pid_t pid = 0;           // a process in it, through which it is reached
        int mountTable = -1;     // its /proc/<pid>/mountinfo, polled for changes
        std::set<int> mounts;    // the ids of its mounts marked
        std::set<int> unmarkable;  // the ids of its mounts whose marking failed
        std::set<int> users;       // the ids of its mounts a user's server gives
        // The same with their devices: a user's overlay stays a user's while
        // it stays mounted, though the path of a layer may lead elsewhere
        // since (its FUSE mount detached from under it).
        std::set<std::pair<int, std::string>> usersKnown;
        bool unreached = false;  // its process's root could not be opened
    };
    std::map<std::uint64_t, MountNamespace> namespaces_;  // by namespace inode, the source's own left out
    std::uint64_t ownNamespace_ = 0;
    std::uint64_t ownUserNamespace_ = 0;
    std::map<std::uint64_t, bool> userNamespaces_;  // the watcher's: by inode, seen and whether a user's
    std::atomic<bool> earlierUserNamespaces_{false};  // a user's seen since the start
    // The programs refused to users: the file each was (device, inode, size)
    // and its content.
    struct RefusedProgram {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::string digest;
    };
    mutable std::mutex refusedMutex_;
    std::vector<RefusedProgram> refused_;  // guarded by refusedMutex_
    std::atomic<bool> namespacesUnreached_{false};
    mutable std::mutex degradedMutex_;
    std::vector<std::string> unheld_;  // guarded by degradedMutex_: protections whose setting could not be held

    std::mutex mutex_;
    // Wakes a decider: to take a queued event, or to become the reader.
    std::condition_variable turn_;
    std::deque<std::shared_ptr<Event>> queue_;     // guarded by mutex_: read, waiting for a decider
    std::vector<std::shared_ptr<Event>> pending_;  // guarded by mutex_: read and not yet answered
    std::vector<std::thread> deciders_;            // guarded by mutex_
    std::vector<std::thread> retired_;             // guarded by mutex_: deciders that ended idle, to join
    std::set<std::thread::id> running_;            // guarded by mutex_: the source's threads not ended yet
    std::condition_variable threadEnded_;
    std::thread drainer_;
    std::vector<std::thread> leftBehind_;  // threads a stop could not wait for
    bool marksLeftBehind_ = false;         // the leases and the mount lists wait for them too
    std::size_t idleDeciders_ = 0;                 // guarded by mutex_: waiting for their turn
    std::size_t parked_ = 0;                       // guarded by mutex_: deciders waiting for another's reading
    bool reading_ = false;                         // guarded by mutex_: a decider or the watchdog reads the group
    std::uint64_t readerTurn_ = 0;                 // guarded by mutex_: counts who became the reader
    // When a read of the group under way began (steady clock ticks); 0: none.
    std::atomic<std::int64_t> readBegan_{0};

    // Held while ignore marks are placed or all dropped, so that no answer
    // given under an older policy is left to the kernel after clearCache().
    // Also while a mount is marked by its path, which walks the filesystems
    // on the way (a FUSE server's among them): stop() waits for it only a
    // moment.
    mutable std::timed_mutex markMutex_;
    std::uint64_t cacheGeneration_ = 0;     // guarded by markMutex_
    std::map<int, std::string> mounts_;     // guarded by markMutex_: mount id → mount point, marked
    std::map<int, std::string> elsewhere_;  // guarded by markMutex_: the same, of other namespaces (through /proc)
    std::set<int> unmarkable_;              // guarded by markMutex_: mounts whose marking failed
    std::set<int> usersMounts_;             // guarded by markMutex_: the source's own mounts a user's server gives
    std::set<int> usersElsewhere_;          // guarded by markMutex_: the same, of other namespaces
    std::set<std::string> rootsOverlays_;   // guarded by markMutex_: the devices of the own namespace's overlays, root's

    // Files others can change, leased while they are judged and while the
    // kernel is left to answer their opens.
    struct Leased {
        std::uint64_t order = 0;  // when it was leased, never reused
        bool marked = false;      // left to the kernel
    };
    std::map<int, Leased> leases_;               // guarded by markMutex_: by the descriptor holding the lease
    std::map<std::uint64_t, int> leaseOrder_;    // guarded by markMutex_: oldest first
    std::uint64_t nextLeaseOrder_ = 0;           // guarded by markMutex_
    std::thread leaseWatcher_;
    pid_t leaseThread_ = 0;  // set before start() returns; 0: no leases are taken
    std::size_t leaseCapacity_ = 0;  // set by start()
};

}  // namespace mirelane
