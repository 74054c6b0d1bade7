// The fanotify source's marks: the folders and filesystems it watches, in
// its own mount namespace and in every other one, and the filesystem of
// memory files.

#include "MirelanePlatform/linux/FanotifyAuthSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <set>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/FanotifyShared.h"

namespace mirelane {

namespace {

using fanotify::errorText;
using fanotify::logger;
using fanotify::parseNumber;
using fanotify::readProcFile;

// The kernel's own filesystems: nothing a user runs or opens lies there, and
// some of them (proc) refuse permission events outright.
constexpr std::string_view kKernelFilesystems[] = {
    "proc",     "sysfs",     "cgroup",    "cgroup2",   "devpts",      "devtmpfs",   "debugfs", "tracefs",
    "securityfs", "bpf",     "mqueue",    "pstore",    "configfs",    "fusectl",    "binfmt_misc",
    "efivarfs", "autofs",    "nsfs",      "rpc_pipefs", "hugetlbfs",  "selinuxfs",  "nfsd",    "rootfs",
};

// Whether `path` is `folder` or lies below it.
bool isAtOrBelow(std::string_view path, const std::filesystem::path& folder) {
    std::string_view base = folder.native();
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base == "/") return !path.empty() && path.front() == '/';
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// mountinfo writes a space, tab, newline and backslash of a path as a
// backslash and three octal digits.
std::string unescapeMountPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digits = text.substr(i + 1, 3);
            if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// A whole small file read through a descriptor kept open (from its start).
std::optional<std::string> readWhole(int fd) {
    std::string out;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (out.size() > (16u << 20)) return std::nullopt;
    }
}

}  // namespace

std::vector<FanotifyAuthSource::Mount> FanotifyAuthSource::parseMountInfo(std::string_view text) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::vector<Mount> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string_view> fields;
        std::size_t p = 0;
        while (p < line.size()) {
            const auto start = line.find_first_not_of(' ', p);
            if (start == std::string_view::npos) break;
            const auto stop = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, stop - start));
            p = stop;
        }
        const auto separator = std::ranges::find(fields, std::string_view("-"));
        if (fields.size() < 5 || separator == fields.end() || separator - fields.begin() < 6 ||
            separator + 1 == fields.end())
            continue;
        const auto id = parseNumber(fields[0], 10);
        if (!id || *id > INT_MAX) continue;
        const auto parent = parseNumber(fields[1], 10);
        out.push_back(Mount{.id = static_cast<int>(*id),
                            .mountPoint = unescapeMountPath(fields[4]),
                            .type = std::string(*(separator + 1)),
                            .parent = parent && *parent <= INT_MAX ? static_cast<int>(*parent) : 0,
                            .superOptions = separator + 3 < fields.end() ? std::string(*(separator + 3)) : "",
                            .device = std::string(fields[2])});
    }
    return out;
}

namespace {

bool isFuse(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// The values of the options named `key` among a mount's filesystem options
// (the table writes a comma, an equals sign, a space or a backslash of a
// value as a backslash and three octal digits).
std::vector<std::string> optionValues(std::string_view options, std::string_view key) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= options.size()) {
        const auto end = std::min(options.find(',', at), options.size());
        const std::string_view option = options.substr(at, end - at);
        at = end + 1;
        if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=')
            out.push_back(unescapeMountPath(option.substr(key.size() + 1)));
    }
    return out;
}

// An overlay's layers, as its options name them (lower layers are separated
// by colons, a colon of a path escaped with a backslash).
std::vector<std::string> overlayLayers(std::string_view options) {
    std::vector<std::string> out;
    for (const char* key : {"lowerdir", "lowerdir+", "datadir+", "upperdir", "workdir"}) {
        for (const auto& value : optionValues(options, key)) {
            std::string layer;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) {
                    layer.push_back(value[++i]);
                } else if (value[i] == ':') {
                    if (!layer.empty()) out.push_back(std::move(layer));
                    layer.clear();
                } else {
                    layer.push_back(value[i]);
                }
            }
            if (!layer.empty()) out.push_back(std::move(layer));
        }
    }
    return out;
}

}  // namespace

std::optional<int> FanotifyAuthSource::layerMount(int rootFd, std::string_view layer, const std::vector<Mount>& table,
                                                  const std::set<int>& users, const std::set<std::string>& rootsOverlays) {
    if (layer.empty() || layer.front() != '/') return std::nullopt;
    auto mountOf = [](int fd) -> std::optional<int> {
        struct statx st {};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID | STATX_TYPE, &st) != 0 ||
            (st.stx_mask & STATX_MNT_ID) == 0 || st.stx_mnt_id > static_cast<std::uint64_t>(INT_MAX))
            return std::nullopt;
        return static_cast<int>(st.stx_mnt_id);
    };
    // The names still to look up, first at the back.
    std::vector<std::string> names;
    auto push = [&](std::string_view path) {
        std::vector<std::string> parts;
        for (std::size_t at = 0; at <= path.size();) {
            const auto end = std::min(path.find('/', at), path.size());
            if (end > at) parts.emplace_back(path.substr(at, end - at));
            at = end + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    push(layer);
    // The folders walked from the root, the last one where the walk is.
    std::vector<files::UniqueFd> walked;
    walked.emplace_back(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!walked.back()) return std::nullopt;
    for (int links = 0; !names.empty();) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (walked.size() > 1) walked.pop_back();
            continue;
        }
        // A name is looked up only on a filesystem that answers it itself:
        // never on a user's, nor on any FUSE filesystem, nor on an overlay
        // (which may ask a FUSE server in turn) but root's own.
        const auto here = mountOf(walked.back().get());
        if (!here) return std::nullopt;
        if (users.contains(*here)) return here;
        const auto mount = std::ranges::find(table, *here, &Mount::id);
        if (mount == table.end() || isFuse(mount->type) ||
            (mount->type == "overlay" && !rootsOverlays.contains(mount->device)))
            return std::nullopt;
        files::UniqueFd next(::openat(walked.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        // Onto another mount: its root, never a link (and not looked at, but
        // for its mount id, which asks its filesystem nothing).
        const auto there = mountOf(next.get());
        if (!there) return std::nullopt;
        if (*there != *here) {
            walked.push_back(std::move(next));
            continue;
        }
        struct stat st {};
        if (::fstatat(next.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            // Read from the filesystem the walk is on, and followed from the
            // namespace's root or from here.
            if (++links > 40) return std::nullopt;
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
            const std::string_view text(target, static_cast<std::size_t>(n));
            if (text.front() == '/') walked.resize(1);
            push(text);
            continue;
        }
        walked.push_back(std::move(next));
    }
    return mountOf(walked.back().get());
}

std::set<int> FanotifyAuthSource::usersMounts(const std::vector<Mount>& table, bool otherUserNamespace,
                                              const LayerMount& whereIs, const std::set<std::string>& rootsOverlays,
                                              const std::set<std::pair<int, std::string>>& known) {
    std::set<int> out;
    std::vector<std::string> points;
    for (const auto& mount : table) {
        if (!known.contains({mount.id, mount.device})) continue;
        out.insert(mount.id);
        points.push_back(mount.mountPoint);
    }
    for (const auto& mount : table) {
        if (!isFuse(mount.type)) continue;
        // The user the server runs for; root's own FUSE mounts (as udisks
        // makes them) stay marked.
        const auto owner = optionValues(mount.superOptions, "user_id");
        if (!otherUserNamespace && owner.size() == 1 && owner.front() == "0") continue;
        out.insert(mount.id);
        points.push_back(mount.mountPoint);
    }
    // Every mount reached through one (its path is looked up there), and
    // every overlay whose files open files there, until no more are found.
    for (bool grew = !out.empty(); grew;) {
        grew = false;
        for (const auto& mount : table) {
            if (out.contains(mount.id)) continue;
            bool users = out.contains(mount.parent);
            // Root's own overlay, seen from a namespace made from its.
            const bool roots = otherUserNamespace && rootsOverlays.contains(mount.device);
            if (!users && !roots && mount.type == "overlay")
                users = std::ranges::any_of(overlayLayers(mount.superOptions), [&](const std::string& layer) {
                    // A layer named relative to where it was mounted from
                    // could be anywhere: root's own (a container engine's)
                    // are root's; a user's (in their namespace) may be theirs.
                    if (layer.empty() || layer.front() != '/') return otherUserNamespace;
                    if (std::ranges::any_of(points, [&](const std::string& point) { return isAtOrBelow(layer, point); }))
                        return true;
                    // However its path is spelled (a double slash, a symbolic
                    // link, "..") the layer is on the mount its walk from the
                    // root reaches; one that cannot be told is a user's when
                    // users may have mounted the overlay.
                    if (!whereIs) return false;
                    const auto at = whereIs(layer, out);
                    return at ? out.contains(*at) : otherUserNamespace;
                });
            if (!users) continue;
            out.insert(mount.id);
            points.push_back(mount.mountPoint);
            grew = true;
        }
    }
    return out;
}

bool FanotifyAuthSource::isKernelFilesystem(std::string_view type) {
    return std::ranges::find(kKernelFilesystems, type) != std::end(kKernelFilesystems);
}

std::vector<std::string> FanotifyAuthSource::markedMounts() const {
    std::lock_guard lock(markMutex_);
    std::vector<std::string> out;
    for (const auto& [id, point] : mounts_) out.push_back(point);
    for (const auto& [id, point] : elsewhere_) out.push_back(point);
    return out;
}

std::expected<void, AuthSourceError> FanotifyAuthSource::markFolders() {
    for (const auto& folder : options_.folders) {
        if (::fanotify_mark(group_, FAN_MARK_ADD, mask_ | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
            const int error = errno;
            logger().error("fanotify mark on " + folder.string() + " failed: " + errorText(error));
            return std::unexpected(
                AuthSourceError{.stage = AuthSourceError::Stage::subscribe, .description = errorText(error)});
        }
    }
    return {};
}

bool FanotifyAuthSource::markFilesystems() {
    if (mountTable_ < 0) return true;
    const auto text = readWhole(mountTable_);
    if (!text) {
        logger().error("reading the mount table failed: " + errorText(errno));
        return false;
    }
    std::size_t tried = 0, marked = 0;
    std::set<int> present;
    const auto table = parseMountInfo(*text);
    files::UniqueFd rootFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto users = usersMounts(table, false, [&](std::string_view layer, const std::set<int>& known) {
        return rootFd ? layerMount(rootFd.get(), layer, table, known) : std::nullopt;
    });
    // Only root mounts overlays in the source's own user namespace.
    std::set<std::string> roots;
    for (const auto& mount : table)
        if (mount.type == "overlay" && !users.contains(mount.id)) roots.insert(mount.device);
    std::lock_guard lock(markMutex_);
    rootsOverlays_ = std::move(roots);
    for (const auto& mount : table) {
        if (isKernelFilesystem(mount.type)) continue;
        if (!std::ranges::any_of(options_.filesystemsUnder,
                                 [&](const auto& folder) { return isAtOrBelow(mount.mountPoint, folder); }))
            continue;
        present.insert(mount.id);
        // Never marked, nor looked up: its files are whatever its user's
        // server answers, when it answers.
        if (users.contains(mount.id)) {
            mounts_.erase(mount.id);
            if (usersMounts_.insert(mount.id).second)
                logger().error("a user's own filesystem is mounted at " + mount.mountPoint + " (" + mount.type +
                               "): launches and opens there are not judged");
            continue;
        }
        usersMounts_.erase(mount.id);
        ++tried;
        // Every mount at every change, not only those not seen before: the
        // kernel gives a new mount the lowest free id, so one unmounted and
        // another mounted between two readings of the table share an id.
        // Marked by superblock: every other mount of the same filesystem is
        // covered with it, and marking it again changes nothing. In a
        // container, mount by mount: the filesystem may be the host's.
        const unsigned int kind = markMounts_ ? FAN_MARK_MOUNT : FAN_MARK_FILESYSTEM;
        if (::fanotify_mark(group_, FAN_MARK_ADD | kind, mask_, AT_FDCWD, mount.mountPoint.c_str()) != 0) {
            // Said once while it stays mounted.
            if (unmarkable_.insert(mount.id).second)
                logger().error("fanotify mark on " + mount.mountPoint + " (" + mount.type + ") failed: " +
                               errorText(errno));
            mounts_.erase(mount.id);
            continue;
        }
        ++marked;
        unmarkable_.erase(mount.id);
        mounts_.insert_or_assign(mount.id, mount.mountPoint);
    }
    // A mount that is gone may come back with a new filesystem behind it.
    std::erase_if(mounts_, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(unmarkable_, [&](int id) { return !present.contains(id); });
    std::erase_if(usersMounts_, [&](int id) { return !present.contains(id); });
    return tried == 0 || marked > 0;
}

namespace {

// The mount namespace of process `pid` (its inode); none when the process is
// gone, `reached` false when it is there and cannot be looked at.
std::optional<std::uint64_t> mountNamespaceOf(pid_t pid, bool& reached) {
    reached = true;
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    if (::stat(link.c_str(), &st) == 0) return st.st_ino;
    // Gone meanwhile, or a thread of the kernel with no namespace of its own.
    if (errno != ENOENT && errno != ESRCH) reached = false;
    return std::nullopt;
}

// The user namespace of process `pid` (its inode); none when it cannot be
// looked at.
std::optional<std::uint64_t> userNamespaceOf(const std::string& pid) {
    struct stat st {};
    if (::stat(("/proc/" + pid + "/ns/user").c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// Whether `fd` lies on the mount whose id is `id`; from what the kernel
// already knows of the file (a FUSE server is not asked).
bool onMount(int fd, int id) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0)
        return false;
    return (st.stx_mask & STATX_MNT_ID) != 0 && st.stx_mnt_id == static_cast<std::uint64_t>(id);
}

}  // namespace

void FanotifyAuthSource::coverNamespaces() {
    if (options_.filesystemsUnder.empty() || group_ < 0) return;
    // One process in each namespace; the first found.
    std::map<std::uint64_t, pid_t> found;
    bool unreached = false;
    if (ownUserNamespace_ == 0) ownUserNamespace_ = userNamespaceOf("self").value_or(0);
    std::set<std::uint64_t> userNamespaces;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            int pid = 0;
            const std::string_view name = entry->d_name;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
            bool reached = true;
            const auto space = mountNamespaceOf(pid, reached);
            if (!reached) unreached = true;
            if (const auto users = userNamespaceOf(entry->d_name); users && *users != ownUserNamespace_) {
                userNamespaces.insert(*users);
                if (!userNamespaces_.contains(*users)) lookAtUserNamespace(pid, *users);
            }
            if (!space || *space == ownNamespace_) continue;
            found.emplace(*space, pid);
        }
        ::closedir(proc);
    } else {
        unreached = true;
    }
    std::erase_if(userNamespaces_, [&](const auto& entry) { return !userNamespaces.contains(entry.first); });
    // Namespaces gone: their mounts are forgotten (a filesystem's mark stays
    // while another mount of it is in use).
    for (auto it = namespaces_.begin(); it != namespaces_.end();) {
        if (found.contains(it->first)) {
            ++it;
            continue;
        }
        ::close(it->second.mountTable);
        {
            std::lock_guard lock(markMutex_);
            for (const int id : it->second.mounts) elsewhere_.erase(id);
            for (const int id : it->second.users) usersElsewhere_.erase(id);
        }
        it = namespaces_.erase(it);
    }
    for (const auto& [inode, pid] : found) {
        auto& space = namespaces_[inode];
        // Reached through a process still in it (the one it had may be
        // gone); a change of its mounts since is heard of in watch().
        bool reached = true;
        if (space.mountTable >= 0 && mountNamespaceOf(space.pid, reached) == inode) {
            if (space.unreached) unreached = true;
            continue;
        }
        if (space.mountTable >= 0) ::close(space.mountTable);
        space.pid = pid;
        space.mountTable = ::open(("/proc/" + std::to_string(pid) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
        const int error = errno;
        // The process may have left the namespace or ended meanwhile: the
        // next look finds another.
        if (space.mountTable < 0 || mountNamespaceOf(pid, reached) != inode) {
            if (space.mountTable < 0 && error != ENOENT && error != ESRCH) unreached = true;
            if (space.mountTable >= 0) ::close(space.mountTable);
            space.mountTable = -1;
            continue;
        }
        if (!markNamespace(space)) unreached = true;
    }
    if (unreached && !namespacesUnreached_.load())
        logger().error("some mount namespaces cannot be reached: launches and opens there are not judged");
    namespacesUnreached_ = unreached;
}

bool FanotifyAuthSource::markNamespace(MountNamespace& space) {
    const auto text = readWhole(space.mountTable);
    const std::string root = "/proc/" + std::to_string(space.pid) + "/root";
    files::UniqueFd rootFd(text ? ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!rootFd) {
        // Gone meanwhile: the next look reaches it through another process.
        space.unreached = errno != ESRCH && errno != ENOENT;
        return !space.unreached;
    }
    space.unreached = false;
    std::set<int> present;
    const auto table = parseMountInfo(*text);
    // Seen from another user namespace, a FUSE mount's user is that
    // namespace's, whatever number it has there.
    std::set<std::string> roots;
    {
        std::lock_guard lock(markMutex_);
        roots = rootsOverlays_;
    }
    const auto users = usersMounts(
        table, userNamespaceOf(std::to_string(space.pid)) != ownUserNamespace_,
        [&](std::string_view layer, const std::set<int>& known) { return layerMount(rootFd.get(), layer, table, known, roots); },
        roots, space.usersKnown);
    // Kept for the next change: what is mounted now.
    space.usersKnown.clear();
    for (const auto& mount : table)
        if (users.contains(mount.id)) space.usersKnown.emplace(mount.id, mount.device);
    std::lock_guard lock(markMutex_);
    for (const auto& mount : table) {
        if (isKernelFilesystem(mount.type)) continue;
        if (!std::ranges::any_of(options_.filesystemsUnder,
                                 [&](const auto& folder) { return isAtOrBelow(mount.mountPoint, folder); }))
            continue;
        present.insert(mount.id);
        if (users.contains(mount.id)) {
            elsewhere_.erase(mount.id);
            space.mounts.erase(mount.id);
            if (space.users.insert(mount.id).second) {
                usersElsewhere_.insert(mount.id);
                logger().error("a user's own filesystem is mounted at " + mount.mountPoint + " (" + mount.type +
                               ") in process " + std::to_string(space.pid) +
                               "'s namespace: launches and opens there are not judged");
            }
            continue;
        }
        if (space.users.erase(mount.id) > 0) usersElsewhere_.erase(mount.id);
        if (mounts_.contains(mount.id)) continue;
        // Every mount at every change, as in the source's own (ids are
        // reused).
        // Found from the process's root, by a path that opens nothing (no
        // permission event), and marked only when it is the very mount the
        // table names: a mount covered by another since, or a path changed
        // under it, is looked for again at the next change.
        std::string_view relative = mount.mountPoint;
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        files::UniqueFd at(::openat(rootFd.get(), relative.empty() ? "." : std::string(relative).c_str(),
                                    O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!at || !onMount(at.get(), mount.id)) continue;
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(at.get());
        const unsigned int kind = markMounts_ ? FAN_MARK_MOUNT : FAN_MARK_FILESYSTEM;
        if (::fanotify_mark(group_, FAN_MARK_ADD | kind, mask_, AT_FDCWD, byDescriptor.c_str()) != 0) {
            if (space.unmarkable.insert(mount.id).second)
                logger().error("fanotify mark on " + mount.mountPoint + " (" + mount.type + ") of process " +
                               std::to_string(space.pid) + "'s namespace failed: " + errorText(errno));
            elsewhere_.erase(mount.id);
            space.mounts.erase(mount.id);
            continue;
        }
        space.unmarkable.erase(mount.id);
        elsewhere_.insert_or_assign(mount.id, root + mount.mountPoint);
        space.mounts.insert(mount.id);
    }
    // Unmounted there since: forgotten, as in the source's own.
    for (auto it = space.mounts.begin(); it != space.mounts.end();) {
        if (present.contains(*it)) {
            ++it;
            continue;
        }
        elsewhere_.erase(*it);
        it = space.mounts.erase(it);
    }
    std::erase_if(space.unmarkable, [&](int id) { return !present.contains(id); });
    std::erase_if(space.users, [&](int id) {
        if (present.contains(id)) return false;
        usersElsewhere_.erase(id);
        return true;
    });
    return true;
}

void FanotifyAuthSource::lookAtUserNamespace(pid_t pid, std::uint64_t inode) {
    files::UniqueFd space(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    uid_t owner = 0;
    // Gone meanwhile: looked at again through the next process found in it.
    if (!space || ::ioctl(space.get(), NS_GET_OWNER_UID, &owner) != 0) return;
    struct stat st {};
    if (::fstat(space.get(), &st) != 0 || st.st_ino != inode) return;
    // Root's own (a service's private users, a container root runs) are
    // root's as its mounts are.
    userNamespaces_[inode] = owner != 0;
    if (owner == 0 || earlierUserNamespaces_.exchange(true)) return;
    logger().error("user " + std::to_string(owner) + " made a user namespace before the guard started (process " +
                   std::to_string(pid) + " is in it): filesystems mounted from it may not be judged");
}

bool FanotifyAuthSource::mayBeUsersFile(int pathFd, pid_t tid) const {
    struct statx st {};
    if (::statx(pathFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0 || st.stx_mnt_id > static_cast<std::uint64_t>(INT_MAX))
        return true;
    const int id = static_cast<int>(st.stx_mnt_id);
    {
        std::lock_guard lock(markMutex_);
        if (usersMounts_.contains(id) || usersElsewhere_.contains(id)) return true;
        if (mounts_.contains(id) || elsewhere_.contains(id)) return false;
    }
    // A mount not looked at yet (only folders are watched, or it is new):
    // the process's own table tells what it is; one in no table (never
    // attached) is not known.
    const std::string process = std::to_string(tid);
    files::UniqueFd table(::open(("/proc/" + process + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
    const auto text = table ? readWhole(table.get()) : std::nullopt;
    if (!text) return true;
    const auto mounts = parseMountInfo(*text);
    if (std::ranges::none_of(mounts, [&](const Mount& mount) { return mount.id == id; })) return true;
    files::UniqueFd rootFd(::open(("/proc/" + process + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::set<std::string> roots;
    {
        std::lock_guard lock(markMutex_);
        roots = rootsOverlays_;
    }
    return usersMounts(
               mounts, userNamespaceOf(process) != userNamespaceOf("self"),
               [&](std::string_view layer, const std::set<int>& known) {
                   return rootFd ? layerMount(rootFd.get(), layer, mounts, known, roots) : std::nullopt;
               },
               roots)
        .contains(id);
}

void FanotifyAuthSource::forgetNamespaces() {
    for (auto& [inode, space] : namespaces_)
        if (space.mountTable >= 0) ::close(space.mountTable);
    namespaces_.clear();
    namespacesUnreached_ = false;
    userNamespaces_.clear();
    ownUserNamespace_ = 0;
    earlierUserNamespaces_ = false;
    std::lock_guard lock(markMutex_);
    usersMounts_.clear();
    usersElsewhere_.clear();
}

bool FanotifyAuthSource::runsInContainer(const std::filesystem::path& root) {
    std::error_code error;
    for (const char* marker : {"run/systemd/container", ".dockerenv", "run/.containerenv"})
        if (std::filesystem::exists(root / marker, error)) return true;
    // The first process's environment: NUL-separated "name=value" entries.
    if (const auto environment = readProcFile(root / "proc/1/environ")) {
        std::size_t at = 0;
        while (at < environment->size()) {
            const auto end = std::min(environment->find('\0', at), environment->size());
            const std::string_view entry = std::string_view(*environment).substr(at, end - at);
            if (entry.starts_with("container=") && entry.size() > std::string_view("container=").size()) return true;
            at = end + 1;
        }
    }
    return false;
}

void FanotifyAuthSource::markMemoryFilesystem() {
    memoryFilesJudged_ = false;
    if (!options_.markMemoryFiles || (mask_ & FAN_OPEN_EXEC_PERM) == 0) {
        if (options_.memfdNoexecSetting) logger().error("memory files can be executed unjudged");
        return;
    }
    // A memory file of its own leads to the filesystem behind every memory
    // file; launches from any of them are then judged like any other.
    files::UniqueFd memory(::memfd_create("mirelane-guard", MFD_CLOEXEC));
    if (!memory) {
        logger().error("creating a memory file failed: " + errorText(errno) + "; memory files can be executed unjudged");
        return;
    }
    std::lock_guard lock(markMutex_);
    if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, memory.get(), nullptr) != 0) {
        logger().error("this kernel neither has vm.memfd_noexec nor lets the filesystem of memory files be marked (" +
                       errorText(errno) + "): memory files can be executed unjudged");
        return;
    }
    memoryFilesJudged_ = true;
}

}  // namespace mirelane
