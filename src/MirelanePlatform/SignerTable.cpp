#include "MirelanePlatform/SignerTable.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"

MIRELANE_RECORD_CODING(mirelane::CodeSignerEntry, field("teamId", &CodeSignerEntry::teamId),
                       optionalField("signingId", &CodeSignerEntry::signingId),
                       optionalField("platformBinary", &CodeSignerEntry::platformBinary));

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxTableBytes = 16ull << 20;

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.platform", "code-signing");
    return *l;
}

std::string hexOf(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// The SHA-256 of everything from offset 0 of a regular file; none for a file
// larger than the bound (also one that grows past it while it is read).
std::optional<std::string> digestOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > SignerTable::kMaxHashedBytes) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    off_t offset = 0;
    while (ok) {
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        offset += n;
        // A file that grew past the bound while it was read has no digest,
        // and nothing more of it is read; nor has one whose reader stopped.
        if (static_cast<std::uint64_t>(offset) > SignerTable::kMaxHashedBytes || CodeSigning::ReadingFor::stopped()) {
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return hexOf(digest, length);
}

}  // namespace

// The table as last read: its bytes (none: the file could not be read) and
// the identities its entries give.
struct SignerTable::Loaded {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::optional<std::string> text;
    std::unordered_map<std::string, CodeSigningIdentity, Hash, std::equal_to<>> identities;
};

SignerTable::SignerTable(std::filesystem::path file, SignerTableBounds bounds)
    : file_(std::move(file)), bounds_(bounds) {}
SignerTable::~SignerTable() {
    if (watches_ >= 0) ::close(watches_);
}

namespace {

std::int64_t nanosecondsOf(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Whether anyone has the file open at `fd` (read-only) for writing; a shared
// writable mapping keeps its file open so. Such a writer can change the
// content without moving its times past the first write to each page, so
// the file's stamp says nothing of its content then. Told by a read lease,
// which the kernel refuses while a writer exists, taken and let go at once;
// none when no lease can be taken here (neither the owner nor privileged, a
// filesystem without leases).
std::optional<bool> hasWriters(int fd) {
    // A lease already held on this very open file (the exec guard's, while
    // it judges the file or leaves it to the kernel) says no writer came
    // since; it must not be replaced or let go here.
    if (::fcntl(fd, F_GETLEASE) == F_RDLCK) return false;
    // A writer that comes while the lease is held breaks it, and the kernel
    // then signals this process: SIGURG does nothing unless caught.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) return true;
    return std::nullopt;
}

}  // namespace

namespace {

// Filesystems that keep their own change times: the kernel sets them at each
// change and nobody can set them back. FAT and exFAT keep none (their change
// time follows the modification time, which a file's owner sets at will);
// FUSE and network filesystems take theirs from elsewhere.
constexpr unsigned long kOwnChangeTimes[] = {
    EXT4_SUPER_MAGIC,  // also ext2 and ext3
    XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC,   TMPFS_MAGIC,     RAMFS_MAGIC, F2FS_SUPER_MAGIC,
    OVERLAYFS_SUPER_MAGIC, SQUASHFS_MAGIC,  EROFS_SUPER_MAGIC_V1, ISOFS_SUPER_MAGIC,
};

// Of those, the ones whose shared writable mappings are writable from a
// page's first touch: a write through one that first reads the page moves no
// time at all. tmpfs maps so (an overlay, which may lie on one, is never
// trusted: see contentMayChangeUnderIt). The others move the times at the
// first write to each page a mapping holds.
constexpr unsigned long kMappedWritesMoveNoTime[] = {TMPFS_MAGIC};

// Whether the block device at `block` (its folder under /sys/devices) is a
// loop device, or lies on one through any partition, device-mapper or md
// layer. A folder that cannot be read through counts as one.
bool layeredOnALoop(const std::filesystem::path& block, int depth) {
    if (depth > 8) return true;
    std::error_code error;
    if (std::filesystem::exists(block / "loop", error) || error) return true;
    // A partition: its disk is the folder above.
    if (std::filesystem::exists(block / "partition", error)) {
        const auto disk = std::filesystem::canonical(block / "..", error);
        return error || layeredOnALoop(disk, depth + 1);
    }
    // Device mapper (an unlocked image, say) and md: what it is made of.
    std::filesystem::directory_iterator below(block / "slaves", error);
    if (error) return error != std::errc::no_such_file_or_directory;
    for (; below != std::filesystem::directory_iterator(); below.increment(error)) {
        if (error) return true;
        const auto folder = std::filesystem::canonical(below->path(), error);
        if (error || layeredOnALoop(folder, depth + 1)) return true;
    }
    return static_cast<bool>(error);
}

std::string uuidText(const unsigned char* id) {
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1], id[2],
                  id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return text;
}

// The folder under /sys that stands for the filesystem's devices: the block
// device's own, or a btrfs's (which names no device in its files: its
// devices are listed in its folder, named by the fsid `info` holds).
std::filesystem::path devicesFolder(const struct stat& st, const btrfs_ioctl_fs_info_args* info) {
    if (!info) return "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return "/sys/fs/btrfs/" + uuidText(info->fsid);
}

bool deviceMayChangeUnderIt(const std::filesystem::path& folder, const btrfs_ioctl_fs_info_args* info) {
    std::error_code error;
    if (!info) {
        const auto block = std::filesystem::canonical(folder, error);
        return error || layeredOnALoop(block, 0);
    }
    // Each of the kernel's names there links to the device's own folder. A
    // filesystem that lists fewer devices than it has (one is missing) may
    // lie on anything.
    std::uint64_t listed = 0;
    std::filesystem::directory_iterator device(folder / "devices", error);
    for (; !error && device != std::filesystem::directory_iterator(); device.increment(error)) {
        const auto block = std::filesystem::canonical(device->path(), error);
        if (error || layeredOnALoop(block, 0)) return true;
        ++listed;
    }
    return error || listed == 0 || listed < info->num_devices;
}

// What was found of each device, kept while /sys stands for it by the same
// node: a device torn down and another made under its number (a mapping or a
// loop's partition takes a number another device had; a filesystem mounted
// anew its anonymous one) comes with a node of its own.
struct DeviceFinding {
    ino_t node = 0;
    bool mayChange = true;
};
std::mutex deviceFindingsMutex;
std::unordered_map<dev_t, DeviceFinding> deviceFindings;
constexpr std::size_t kMaxDeviceFindings = 256;

}  // namespace

bool SignerTable::contentMayChangeUnderIt(int fd, const struct stat& st, unsigned long filesystemType) {
    const bool btrfs = filesystemType == BTRFS_SUPER_MAGIC;
    // No block device: tmpfs and ramfs hold their bytes themselves. An
    // overlay's lower layers, and a filesystem mounted straight from a file
    // (EROFS), may lie on a user's image.
    if (major(st.st_dev) == 0 && !btrfs) return filesystemType != TMPFS_MAGIC && filesystemType != RAMFS_MAGIC;
    btrfs_ioctl_fs_info_args info{};
    if (btrfs && ::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return true;
    const auto folder = devicesFolder(st, btrfs ? &info : nullptr);
    struct stat node {};
    // Its device cannot be told (no /sys where this runs).
    if (::stat(folder.c_str(), &node) != 0) return true;
    {
        std::scoped_lock lock(deviceFindingsMutex);
        if (const auto found = deviceFindings.find(st.st_dev);
            found != deviceFindings.end() && found->second.node == node.st_ino)
            return found->second.mayChange;
    }
    const bool mayChange = deviceMayChangeUnderIt(folder, btrfs ? &info : nullptr);
    std::scoped_lock lock(deviceFindingsMutex);
    if (deviceFindings.size() >= kMaxDeviceFindings) deviceFindings.clear();
    deviceFindings[st.st_dev] = DeviceFinding{node.st_ino, mayChange};
    return mayChange;
}

bool SignerTable::contentMayChangeUnderIt(int fd) {
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return true;
    return contentMayChangeUnderIt(fd, st, static_cast<unsigned long>(fs.f_type));
}

namespace {

// Whether the stamp of the file open at `fd` moves with every change of its
// content: on a filesystem that keeps its own change times, where a mapping's
// writes move them too, or else for a file root alone can write (whose
// writers are trusted with it); never where the bytes may change under the
// filesystem (an image that root mounted for a user, which the user
// rewrites without moving anything of the files in it).
bool keepsOwnChangeTimes(int fd) {
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (std::ranges::find(kOwnChangeTimes, type) == std::end(kOwnChangeTimes)) return false;
    if (SignerTable::contentMayChangeUnderIt(fd, st, type)) return false;
    if (std::ranges::find(kMappedWritesMoveNoTime, type) == std::end(kMappedWritesMoveNoTime)) return true;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool SignerTable::stampHasAged(const FileStamp& stamp, std::int64_t tick) {
    // Stamps that keep whole seconds (both with no nanoseconds) come from a
    // clock that ticks far more coarsely than the finest one.
    if (stamp.mtimeNs % 1'000'000'000 == 0 && stamp.ctimeNs % 1'000'000'000 == 0)
        tick = std::max(tick, kCoarseStampGranularityNs);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A stamp ahead of the clock (which was stepped back since) has not aged.
    return nanosecondsOf(now) - std::max(stamp.mtimeNs, stamp.ctimeNs) >= tick;
}

std::optional<SignerTable::FileStamp> SignerTable::contentStampOf(int fd) {
    const auto stamp = stampOf(fd);
    if (!stamp || !keepsOwnChangeTimes(fd) || !stampHasAged(*stamp, kStampGranularityNs) || hasWriters(fd) != false)
        return std::nullopt;
    return stamp;
}

SignerTable::FileStamp SignerTable::stampOfStat(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanosecondsOf(st.st_mtim), nanosecondsOf(st.st_ctim)};
}

std::optional<SignerTable::FileStamp> SignerTable::stampOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return stampOfStat(st);
}

std::expected<std::optional<SignerTable::Digest>, SignerTable::Unread> SignerTable::steadyDigestOf(int fd,
                                                                                                   FileStamp& stamp) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<Digest> digest;
        if (const auto text = digestOf(fd); text && text->size() == std::tuple_size_v<Digest>) {
            digest.emplace();
            std::copy(text->begin(), text->end(), digest->begin());
        }
        const auto after = stampOf(fd);
        if (after == stamp) return digest;
        // Changed while it was read: the bytes may come from two contents.
        if (!after) break;
        stamp = *after;
    }
    return std::unexpected(Unread{});
}

std::shared_ptr<const SignerTable::Loaded> SignerTable::table() const {
    // The stamp first: the bytes read after it are at least as new.
    struct stat st {};
    std::optional<FileStamp> stamp;
    if (::stat(file_.c_str(), &st) == 0) {
        stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size), nanosecondsOf(st.st_mtim),
                          nanosecondsOf(st.st_ctim)};
    }
    {
        std::lock_guard lock(mutex_);
        if (loaded_ && stamp && trustedStamp_ == stamp) return loaded_;
    }
    // A stamp set within the clock's last tick may still be shared by a
    // later write: such a file is read again at the next use.
    const bool aged = stamp && stampHasAged(*stamp, kStampGranularityNs);
    // Read by root, a table someone else could have written would let them
    // sign any program as the product: it must be root's alone.
    auto text = files::readRootOwnedFile(file_, kMaxTableBytes);
    std::optional<std::string> bytes;
    if (text) bytes = std::move(*text);
    {
        std::lock_guard lock(mutex_);
        ++tableReads_;
        if (loaded_ && loaded_->text == bytes) {
            trustedStamp_ = aged ? stamp : std::nullopt;
            return loaded_;
        }
    }
    auto next = std::make_shared<Loaded>();
    std::string complaint;
    std::vector<std::string> badEntries;
    if (!text && text.error().code != ENOENT) {
        complaint = "signer table " + file_.string() + " could not be read: " + text.error().message();
    } else if (bytes) {
        if (auto parsed = parseJSON(*bytes); !parsed) {
            complaint = "signer table " + file_.string() + " is not JSON: " + parsed.error().text();
        } else if (!parsed->is_object()) {
            complaint = "signer table " + file_.string() + " is not a JSON object";
        } else {
            next->identities.reserve(parsed->size());
            for (auto it = parsed->begin(); it != parsed->end(); ++it) {
                auto entry = plainJSONDecoder().decodeJSON<CodeSignerEntry>(it.value());
                if (!entry) {
                    badEntries.push_back("signer table entry " + it.key() + " ignored: " + entry.error().text());
                    continue;
                }
                next->identities.emplace(it.key(), CodeSigningIdentity{.teamId = std::move(entry->teamId),
                                                                       .signingId = std::move(entry->signingId),
                                                                       .platformBinary =
                                                                           entry->platformBinary.value_or(false)});
            }
        }
    }
    next->text = std::move(bytes);
    for (const auto& line : badEntries) logger().error(line);
    std::lock_guard lock(mutex_);
    if (!complaint.empty() && complaint != lastComplaint_) logger().error(complaint);
    lastComplaint_ = complaint;
    if (loaded_) ++generation_;
    loaded_ = next;
    trustedStamp_ = aged ? stamp : std::nullopt;
    return next;
}

SignerTable::Identity SignerTable::identityOfDigest(std::string_view digest) const {
    auto loaded = table();
    const auto it = loaded->identities.find(digest);
    if (it == loaded->identities.end()) return nullptr;
    // Shares the table's ownership: nothing is copied or allocated.
    return Identity(std::move(loaded), &it->second);
}

std::expected<std::optional<SignerTable::Digest>, SignerTable::Unread> SignerTable::cachedDigestOf(int fd) const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    const auto stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_size), nanosecondsOf(st.st_mtim),
                                 nanosecondsOf(st.st_ctim)};
    // Charged to the user the reading is for, whoever owns the file: root's
    // files are no cheaper to read, and a user can have root's as large and
    // as many as they like (on an image of their own that root mounts for
    // them, as udisks does). For root, or nobody named, to the owner; root's
    // own askers of root's own files are not bounded (each such file is
    // read once and then kept).
    const auto asker = CodeSigning::ReadingFor::current();
    const uid_t charged = asker && *asker != 0 ? *asker : st.st_uid;
    // The stamp tells the content only where the kernel keeps it, once no
    // write can share it any more, and while nobody can change the content
    // unseen.
    if (!keepsOwnChangeTimes(fd) || !stampHasAged(stamp, kStampGranularityNs) || hasWriters(fd) == true)
        return freshDigestOf(fd, stamp, charged);
    const bool bounded = charged != 0;
    std::unique_lock lock(mutex_);
    // Whether this asker holds one of the user's places; looked again after
    // a wait in line for one, since the file may have been read meanwhile.
    bool placed = false;
    for (;;) {
        readWatchesLocked();
        if (const auto kept = keptLocked(stamp)) {
            if (placed) givePlaceLocked(charged);
            return *kept;
        }
        if (reading_.contains(stamp)) {
            if (placed) givePlaceLocked(charged);
            placed = false;
            break;
        }
        if (!bounded || placed) break;
        if (!takePlaceLocked(lock, charged)) return std::unexpected(Unread{});
        placed = true;
    }
    // Someone's reading of this very file is under way or waits its turn:
    // its result serves here too, and this wait counts against nobody.
    if (const auto it = reading_.find(stamp); it != reading_.end()) {
        const auto shared = it->second;
        if (bounded) {
            OwnerLoad& waiting = ownerLoad_[charged];
            if (waiting.waiters >= kMaxWaitersPerOwner) {
                releaseLoadLocked(charged);
                return std::unexpected(Unread{});
            }
            ++waiting.waiters;
        }
        lock.unlock();
        CodeSigning::ReadingFor::waiting(true);
        lock.lock();
        readingDone_.wait(lock, [&] { return shared->done; });
        if (bounded) {
            --ownerLoad_[charged].waiters;
            releaseLoadLocked(charged);
        }
        lock.unlock();
        CodeSigning::ReadingFor::waiting(false);
        if (shared->unread) return std::unexpected(Unread{});
        return shared->digest;
    }
    // The place taken above keeps the user's load.
    OwnerLoad* load = bounded ? &ownerLoad_[charged] : nullptr;
    // Seen by the askers that come from now on, who wait for it.
    auto reading = std::make_shared<Reading>();
    if (bounded) reading->charged = charged;
    reading_.emplace(stamp, reading);
    // The owner's readings are all under way: this one waits its turn.
    if (bounded) readingDone_.wait(lock, [&] { return load->reads < kMaxReadsPerOwner; });
    if (bounded) ++load->reads;
    lock.unlock();
    FileStamp readStamp = stamp;
    const auto read = steadyDigestOf(fd, readStamp);
    const std::optional<Digest> digest = read.value_or(std::nullopt);
    // Kept only when the file did not change while it was read.
    const bool unchanged = read.has_value() && readStamp == stamp;
    lock.lock();
    if (bounded) --load->reads;
    if (digest && unchanged) keepLocked(stamp, *digest, bounded ? std::optional(charged) : std::nullopt, fd);
    const bool unread = !read.has_value();
    reading->digest = digest;
    reading->unread = unread;
    reading->done = true;
    reading_.erase(stamp);
    readingDone_.notify_all();
    if (bounded) givePlaceLocked(charged);
    if (unread) return std::unexpected(Unread{});
    return digest;
}

void SignerTable::releaseLoadLocked(uid_t user) const {
    if (const auto it = ownerLoad_.find(user); it != ownerLoad_.end() && it->second.askers == 0 &&
                                               it->second.reads == 0 && it->second.waiters == 0 &&
                                               it->second.line.empty())
        ownerLoad_.erase(it);
}

bool SignerTable::takePlaceLocked(std::unique_lock<std::mutex>& lock, uid_t user) const {
    OwnerLoad& load = ownerLoad_[user];
    // Nobody passes the line: the user's askers are read in the order they
    // came.
    if (load.line.empty() && load.askers < bounds_.askersPerUser) {
        ++load.askers;
        return true;
    }
    // Each asker in line holds a thread and its event's descriptor: past
    // the bounds it is answered at once, as an unknown program. So is one
    // whose wait could have no end: nothing would tell it of an answer
    // given otherwise (a lookup with no deadline of its own).
    if (!CodeSigning::ReadingFor::answerable() || load.line.size() >= bounds_.queuedPerUser ||
        queued_ >= bounds_.queued) {
        releaseLoadLocked(user);
        return false;
    }
    auto me = std::make_shared<Queued>();
    load.line.push_back(me);
    ++queued_;
    // Told without the lock: the pool lends another thread meanwhile.
    lock.unlock();
    CodeSigning::ReadingFor::waiting(true);
    lock.lock();
    // Nothing tells of an answer given elsewhere (the deadline's) or of a
    // stop: they are looked for now and then.
    while (!me->admitted && !CodeSigning::ReadingFor::answered() && !CodeSigning::ReadingFor::stopped())
        me->turn.wait_for(lock, std::chrono::milliseconds(100));
    if (!me->admitted) {
        // Still in line (only an admission takes one out).
        auto& line = ownerLoad_[user].line;
        line.erase(std::ranges::find(line, me));
        --queued_;
    }
    lock.unlock();
    CodeSigning::ReadingFor::waiting(false);
    lock.lock();
    // Answered or stopped since its turn came: the place goes to the next.
    if (me->admitted && (CodeSigning::ReadingFor::answered() || CodeSigning::ReadingFor::stopped())) {
        givePlaceLocked(user);
        return false;
    }
    if (!me->admitted) releaseLoadLocked(user);
    return me->admitted;
}

void SignerTable::givePlaceLocked(uid_t user) const {
    const auto it = ownerLoad_.find(user);
    if (it == ownerLoad_.end()) return;
    OwnerLoad& load = it->second;
    --load.askers;
    while (load.askers < bounds_.askersPerUser && !load.line.empty()) {
        const auto next = std::move(load.line.front());
        load.line.pop_front();
        --queued_;
        next->admitted = true;
        ++load.askers;
        next->turn.notify_one();
    }
    releaseLoadLocked(user);
}

std::optional<SignerTable::Digest> SignerTable::keptLocked(const FileStamp& stamp) const {
    const auto it = digests_.find(stamp);
    if (it == digests_.end()) return std::nullopt;
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.digest;
}

void SignerTable::dropKeptLocked(std::map<FileStamp, Kept>::iterator it) const {
    if (const auto keeper = it->second.age->keeper) {
        if (const auto by = keptBy_.find(*keeper); by != keptBy_.end() && --by->second == 0) keptBy_.erase(by);
    }
    // The file's watch goes with its last digest kept.
    if (const auto watch = watched_.find(it->second.watch); watch != watched_.end()) {
        watch->second.erase(it->first);
        if (watch->second.empty()) {
            (void)::inotify_rm_watch(watches_, watch->first);
            watched_.erase(watch);
        }
    }
    ages_.erase(it->second.age);
    digests_.erase(it);
}

void SignerTable::keepLocked(const FileStamp& stamp, const Digest& digest, std::optional<uid_t> keeper,
                             int fd) const {
    if (const auto it = digests_.find(stamp); it != digests_.end()) dropKeptLocked(it);
    // The file is watched before its digest is kept (it is open, so its
    // filesystem is there): the end of that filesystem is then told before
    // any other can be mounted from its device.
    if (watches_ < 0) watches_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watches_ < 0) return;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int watch = ::inotify_add_watch(watches_, path, IN_DELETE_SELF);
    if (watch < 0) return;
    // Counted on the watch first: room made below may drop another digest
    // of the same file (an older stamp), which must not take the watch along.
    watched_[watch].insert(stamp);
    // A user at their part gives up their own least recently used digest;
    // otherwise, when full, the least recently used of all goes. Either way
    // no user pushes out more of the others' than the room left above
    // their part.
    if (keeper) {
        if (const auto by = keptBy_.find(*keeper); by != keptBy_.end() && by->second >= kMaxKeptPerUser) {
            const auto oldest = std::find_if(ages_.rbegin(), ages_.rend(), [&](const Age& age) { return age.keeper == keeper; });
            if (oldest != ages_.rend()) dropKeptLocked(digests_.find(oldest->stamp));
        }
    }
    while (digests_.size() >= kMaxKeptDigests && !ages_.empty()) dropKeptLocked(digests_.find(ages_.back().stamp));
    ages_.push_front(Age{.stamp = stamp, .keeper = keeper});
    digests_.emplace(stamp, Kept{.digest = digest, .age = ages_.begin(), .watch = watch});
    if (keeper) ++keptBy_[*keeper];
}

void SignerTable::readWatchesLocked() const {
    if (watches_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(watches_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            // Events were lost: any filesystem may have ended.
            if (event.mask & IN_Q_OVERFLOW) {
                forgetKeptLocked();
                return;
            }
            // Unmounted (IN_UNMOUNT, then IN_IGNORED), deleted, or the watch
            // let go: its digests go (the kernel has dropped the watch, or
            // drops it at the deletion's IN_IGNORED).
            const auto watch = watched_.find(event.wd);
            if (watch == watched_.end()) continue;
            const auto stamps = std::move(watch->second);
            watched_.erase(watch);
            for (const auto& stamp : stamps) {
                const auto it = digests_.find(stamp);
                if (it == digests_.end()) continue;
                it->second.watch = -1;
                dropKeptLocked(it);
            }
        }
    }
}

void SignerTable::forgetKeptLocked() const {
    digests_.clear();
    ages_.clear();
    keptBy_.clear();
    watched_.clear();
    // Every watch goes with its instance; a new one is made at the next
    // digest kept.
    if (watches_ >= 0) ::close(watches_);
    watches_ = -1;
}

void SignerTable::forgetKeptDigests() const {
    std::lock_guard lock(mutex_);
    forgetKeptLocked();
}

std::expected<std::optional<SignerTable::Digest>, SignerTable::Unread> SignerTable::freshDigestOf(
    int fd, const FileStamp& stamp, uid_t owner) const {
    const auto key = std::pair(stamp.device, stamp.inode);
    std::unique_lock lock(mutex_);
    // The first asker of a file counts it against their user's share (in
    // line for a place when they are all taken); those who come while it
    // waits or is read wait with it.
    auto found = fresh_.find(key);
    bool placed = false;
    while (found == fresh_.end() && !placed) {
        if (!takePlaceLocked(lock, owner)) return std::unexpected(Unread{});
        placed = true;
        // Another asker of the file may have come first while this one
        // waited in line: this one joins it, and the place goes back.
        found = fresh_.find(key);
        if (found != fresh_.end()) {
            givePlaceLocked(owner);
            placed = false;
            break;
        }
    }
    const bool joins = found != fresh_.end();
    if (!joins) {
        found = fresh_.emplace(key, FreshFile{.charged = owner}).first;
    } else {
        OwnerLoad& waiting = ownerLoad_[owner];
        if (waiting.waiters >= kMaxWaitersPerOwner) {
            releaseLoadLocked(owner);
            return std::unexpected(Unread{});
        }
        ++waiting.waiters;
    }
    FreshFile& file = found->second;
    OwnerLoad& load = ownerLoad_[file.charged];
    const std::uint64_t ticket = ++file.asked;
    // Counted before the lock is let go: the file stays while it waits.
    ++file.waiting;
    if (joins) {
        lock.unlock();
        CodeSigning::ReadingFor::waiting(true);
        lock.lock();
    }
    std::optional<Digest> result;
    bool unread = false;
    for (;;) {
        // A reading that began after this asker came serves it.
        if (file.done && file.servesUpTo >= ticket) {
            result = file.digest;
            unread = file.unread;
            break;
        }
        if (!file.reading && load.reads < kMaxReadsPerOwner) {
            file.reading = true;
            ++load.reads;
            const std::uint64_t serves = file.asked;
            lock.unlock();
            FileStamp readStamp = stamp;
            const auto read = steadyDigestOf(fd, readStamp);
            lock.lock();
            --load.reads;
            file.reading = false;
            file.done = true;
            file.servesUpTo = serves;
            file.digest = read.value_or(std::nullopt);
            file.unread = !read.has_value();
            result = file.digest;
            unread = file.unread;
            readingDone_.notify_all();
            break;
        }
        readingDone_.wait(lock);
    }
    if (--file.waiting == 0) {
        const uid_t charged = file.charged;
        fresh_.erase(key);
        givePlaceLocked(charged);
    }
    if (joins) {
        --ownerLoad_[owner].waiters;
        releaseLoadLocked(owner);
        lock.unlock();
        CodeSigning::ReadingFor::waiting(false);
    }
    if (unread) return std::unexpected(Unread{});
    return result;
}

std::optional<std::string> SignerTable::digestOfOpenFile(int fd) const {
    const auto digest = cachedDigestOf(fd);
    if (!digest || !*digest) return std::nullopt;
    return std::string((*digest)->data(), (*digest)->size());
}

std::expected<SignerTable::Identity, SignerTable::Unread> SignerTable::identityOfOpenFileIfRead(int fd) const {
    const auto digest = cachedDigestOf(fd);
    if (!digest) return std::unexpected(digest.error());
    if (!*digest) return nullptr;
    return identityOfDigest(std::string_view((*digest)->data(), (*digest)->size()));
}

SignerTable::Identity SignerTable::identityOfOpenFile(int fd) const { return identityOfOpenFileIfRead(fd).value_or(nullptr); }

SignerTable::Identity SignerTable::identityOfFile(std::string_view path) const {
    // Terminated on the stack: a lookup allocates nothing.
    char buffer[PATH_MAX];
    std::string longPath;
    const char* name = buffer;
    if (path.find('\0') != std::string_view::npos) return nullptr;
    if (path.size() < sizeof(buffer)) {
        std::memcpy(buffer, path.data(), path.size());
        buffer[path.size()] = '\0';
    } else {
        longPath.assign(path);
        name = longPath.c_str();
    }
    files::UniqueFd fd(::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return nullptr;
    return identityOfOpenFile(fd.get());
}

std::optional<std::string> SignerTable::contentDigest(const std::filesystem::path& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return digestOf(fd.get());
}

std::optional<std::string> SignerTable::contentDigestOfOpenFile(int fd) { return digestOf(fd); }

std::uint64_t SignerTable::generation() const {
    (void)table();
    std::lock_guard lock(mutex_);
    return generation_;
}

std::size_t SignerTable::cachedDigestCount() const {
    std::lock_guard lock(mutex_);
    readWatchesLocked();
    return digests_.size();
}

std::uint64_t SignerTable::tableReads() const {
    std::lock_guard lock(mutex_);
    return tableReads_;
}

}  // namespace mirelane
