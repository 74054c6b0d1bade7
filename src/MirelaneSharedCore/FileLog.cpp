#include "MirelaneSharedCore/FileLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessIdentity.h"

namespace mirelane {

namespace {

constexpr mode_t kLogFileMode = 0644;
// How long the post thread waits for more posts before it goes idle (and a
// new post must wake it).
constexpr std::chrono::milliseconds kPostGrace{1};
constexpr mode_t kSystemLogFolderMode = 0755;

// Reads [from, from + length) of fd; fewer bytes when the file ends sooner.
std::string readRange(int fd, std::uint64_t from, std::uint64_t length) {
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Trims that could not run (their lock was held past its wait, or the
// rewrite failed), by file: the size the file must pass before the next try,
// so that a held lock costs the appending thread one short wait per
// kRetryGrowth bytes, not one per line. (A file trimmed meanwhile by another
// process is tried again a little late, never more than kRetryGrowth.)
class PutOffTrims {
public:
    static constexpr std::uint64_t kRetryGrowth = 64 * 1024;

    bool due(const std::filesystem::path& path, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        const auto it = until_.find(path.native());
        return it == until_.end() || size > it->second;
    }
    // After a try at `size`: put off when it did not trim.
    void tried(const std::filesystem::path& path, std::uint64_t size, bool trimmed) {
        std::lock_guard lock(mutex_);
        if (trimmed) {
            until_.erase(path.native());
        } else {
            until_[path.native()] = size + kRetryGrowth;
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> until_;
};

PutOffTrims& putOffTrims() {
    // Never destroyed: logging threads may trim while static destructors run.
    static PutOffTrims* const trims = new PutOffTrims;
    return *trims;
}

// The file log's own trim: beyond maxSize the file keeps its last maxSize / 2
// bytes, cut by bytes (the first kept line may be partial), rewritten in
// place under the exclusive side lock, waited for briefly (the appending
// thread must not stall on it; the trim is tried again later).
void trimInPlaceIfNeeded(const std::filesystem::path& path, std::uint64_t maxSize) {
    const auto size = files::fileSize(path);
    if (!size || *size <= maxSize || !putOffTrims().due(path, *size)) return;
    bool trimmed = false;
    (void)files::withExclusiveLock(path, [&] {
        files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        const auto length = static_cast<std::uint64_t>(st.st_size);
        // Another process may have trimmed it while this one waited for the lock.
        trimmed = length <= maxSize;
        if (trimmed) return;
        const std::uint64_t keep = maxSize / 2;
        const std::string tail = readRange(fd.get(), length - keep, keep);
        if (tail.size() != keep) return;
        std::size_t written = 0;
        while (written < tail.size()) {
            ssize_t n = ::pwrite(fd.get(), tail.data() + written, tail.size() - written, static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
        trimmed = ::ftruncate(fd.get(), static_cast<off_t>(tail.size())) == 0;
    }, files::kTrimLockWait);
    putOffTrims().tried(path, *size, trimmed);
}

std::atomic<bool> announced{false};

// Sends one whole request over a fresh connection to the daemon's socket and
// waits briefly for (but ignores) the reply. Every failure drops the message.
void sendToDaemon(const std::filesystem::path& socketPath, const std::string& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& p = socketPath.native();
    // A path that does not fit is refused: truncating it would connect elsewhere.
    if (p.empty() || p.size() >= sizeof(address.sun_path)) return;
    // No daemon has its socket there (it removes it when it stops): the
    // message is lost as a refused connection would lose it, for one call.
    if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) return;
    std::memcpy(address.sun_path, p.data(), p.size());
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    // Bounds how long a stuck daemon can hold the post thread per message
    // (connect on a full backlog, send and receive).
    timeval timeout{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL: a daemon that closes early must not kill the process with SIGPIPE.
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    char reply[512];
    while (::recv(fd.get(), reply, sizeof reply, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct MLLog::Impl {
    Impl(std::filesystem::path file, std::filesystem::path socket, std::string src, const Clock& c, Dispatcher& d)
        : fileURL(std::move(file)),
          socketPath(std::move(socket)),
          source(std::move(src)),
          clock(c),
          queue("local.mirelane.log", d) {}

    const std::filesystem::path fileURL;
    const std::filesystem::path socketPath;
    const std::string source;
    const Clock& clock;
    SerialQueue queue;

    // File work waiting for the log queue, in call order: a line to append,
    // or (empty optional) the removal of the file. The caller only adds to
    // this list; one drain item on the queue at a time writes it out, so a
    // burst of calls costs one queue hop, not one each.
    std::mutex fileMutex;
    std::deque<std::optional<std::string>> pendingFileWork;
    bool drainScheduled = false;

    // Posts waiting for the post thread, oldest first.
    std::mutex postMutex;
    std::condition_variable postReady;
    std::condition_variable postDone;
    struct Post {
        std::string message;
        std::optional<uid_t> causedBy;
    };
    std::deque<Post> pendingPosts;
    std::uint64_t postsQueued = 0;
    std::uint64_t postsFinished = 0;  // sent, failed or dropped
    // The smallest count of finished posts that a flushPosts() caller waits
    // for: the post thread wakes the waiters only once it is reached, not
    // after every post.
    std::uint64_t nextWaitedFor = UINT64_MAX;
    bool stopping = false;
    bool postThreadIdle = false;  // waiting for a post with nothing to time it out
    std::thread postThread;  // started with the first post
    std::atomic<std::uint64_t> droppedPosts{0};

    void appendLine(const std::string& line) {
        if (!announced.exchange(true)) {
            std::printf("[MLLOG] writing to: %s\n", fileURL.c_str());
            std::fflush(stdout);
        }
        trimInPlaceIfNeeded(fileURL, kMaxSize);
        (void)files::appendRecord(fileURL, line, kLogFileMode);
    }

    void enqueueFileWork(std::optional<std::string> work) {
        bool schedule = false;
        {
            std::lock_guard lock(fileMutex);
            pendingFileWork.push_back(std::move(work));
            schedule = !drainScheduled;
            drainScheduled = true;
        }
        if (schedule) queue.async([this] { drainFileWork(); });
    }

    // On the log queue.
    void drainFileWork() {
        for (;;) {
            std::deque<std::optional<std::string>> batch;
            {
                std::lock_guard lock(fileMutex);
                if (pendingFileWork.empty()) {
                    drainScheduled = false;
                    return;
                }
                batch.swap(pendingFileWork);
            }
            for (auto& work : batch) {
                if (work) {
                    appendLine(*work);
                } else {
                    std::error_code ec;
                    std::filesystem::remove(fileURL, ec);
                }
            }
        }
    }

    void enqueuePost(std::string message, std::optional<uid_t> causedBy) {
        std::lock_guard lock(postMutex);
        if (stopping) return;
        if (pendingPosts.size() >= kMaxPendingPosts) {
            pendingPosts.pop_front();
            ++postsFinished;
            droppedPosts.fetch_add(1);
            finishedOne();
        }
        pendingPosts.push_back(Post{std::move(message), causedBy});
        ++postsQueued;
        if (!postThread.joinable()) postThread = std::thread([this] { postLoop(); });
        // Only a post thread that has gone idle needs waking, and once is enough.
        if (postThreadIdle) postReady.notify_one();
    }

    void postLoop() {
        std::unique_lock lock(postMutex);
        for (;;) {
            const auto ready = [&] { return stopping || !pendingPosts.empty(); };
            if (!ready()) {
                // A moment's grace before going idle: the log calls of a burst
                // queue their posts meanwhile without waking this thread.
                postReady.wait_for(lock, kPostGrace, ready);
                postThreadIdle = true;
                postReady.wait(lock, ready);
                postThreadIdle = false;
            }
            if (stopping) return;
            Post post = std::move(pendingPosts.front());
            pendingPosts.pop_front();
            lock.unlock();
            sendToDaemon(socketPath, postRequest(source, post.message, post.causedBy));
            lock.lock();
            ++postsFinished;
            finishedOne();
        }
    }

    // Under postMutex, after postsFinished grew.
    void finishedOne() {
        if (postsFinished < nextWaitedFor) return;
        // The waiters that are still short of their count set it again.
        nextWaitedFor = UINT64_MAX;
        postDone.notify_all();
    }
};

MLLog::MLLog(std::filesystem::path logFile, std::filesystem::path daemonSocket, std::string source,
             const Clock& clock, Dispatcher& dispatcher)
    : impl_(std::make_unique<Impl>(std::move(logFile), std::move(daemonSocket), std::move(source), clock,
                                   dispatcher)) {
    if (impl_->fileURL.has_parent_path()) (void)files::makeDirectories(impl_->fileURL.parent_path());
}

MLLog::MLLog(std::filesystem::path logFile, std::filesystem::path daemonSocket)
    : MLLog(std::move(logFile), std::move(daemonSocket), ProcessIdentity::bundleIdentifier()) {}

MLLog::~MLLog() {
    flush();
    {
        std::lock_guard lock(impl_->postMutex);
        impl_->stopping = true;
        impl_->postsFinished += impl_->pendingPosts.size();
        impl_->pendingPosts.clear();
    }
    impl_->postReady.notify_all();
    impl_->postDone.notify_all();
    if (impl_->postThread.joinable()) impl_->postThread.join();
}

namespace {
std::atomic<bool> systemLogFileChosen{false};
}  // namespace

void MLLog::useSystemLogFile() { systemLogFileChosen.store(true); }

std::string MLLog::systemLogFileName(std::string_view bundleIdentifier) {
    // The content filter and the exec guard each keep a file named for
    // them, so that an administrator finds each program's lines where its
    // name says; the daemon (and whatever else runs as root) keeps its own.
    if (bundleIdentifier == "local.mirelane.mac.Siftwall") return "mirelane-siftwall.txt";
    if (bundleIdentifier == "local.mirelane.mac.Execwarden") return "mirelane-execwarden.txt";
    return "mirelane-daemon.txt";
}

MLLog& MLLog::shared() {
    // Never destroyed: other threads may log while static destructors run.
    static MLLog* instance = [] {
        std::filesystem::path file;
        if (ProcessIdentity::isRoot() || systemLogFileChosen.load()) {
            // Each of the system's programs has its file there, readable by all.
            const auto folder = Paths::systemLogs();
            (void)files::makeDirectories(folder, kSystemLogFolderMode);
            file = folder / systemLogFileName(ProcessIdentity::bundleIdentifier());
            files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLogFileMode));
            (void)files::setModeAndOwner(file, kLogFileMode, std::nullopt, std::nullopt);
        } else {
            file = Paths::userLogs(ProcessIdentity::realUid()) / "mirelane-debug.txt";
        }
        return new MLLog(file, Paths::daemonSocket(), ProcessIdentity::bundleIdentifier());
    }();
    return *instance;
}

const std::filesystem::path& MLLog::logFileURL() const { return impl_->fileURL; }

std::uint64_t MLLog::droppedPosts() const { return impl_->droppedPosts.load(); }

std::string MLLog::sourceFileLabel(std::string_view file) {
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string label(file);
    const auto dot = label.rfind('.');
    if (dot == std::string::npos || dot == 0) return label;
    // The extension text is removed wherever it occurs in the name.
    const std::string extension = label.substr(dot);
    for (auto at = label.find(extension); at != std::string::npos; at = label.find(extension, at)) {
        label.erase(at, extension.size());
    }
    return label;
}

std::string MLLog::formatLine(Date when, std::string_view message, std::string_view function,
                              std::string_view file) {
    using namespace std::chrono;
    // UTC, whatever the machine's time zone; calendar arithmetic only (no
    // time-zone lock, unlike gmtime_r).
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{floor<milliseconds>(when - day)};
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02u-%02u %02d:%02d:%02d.%03d] ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    const std::string label = sourceFileLabel(file);
    std::string line;
    line.reserve(std::char_traits<char>::length(stamp) + label.size() + function.size() + message.size() + 4);
    line.append(stamp).append(label).append(".").append(function).append(": ").append(message).push_back('\n');
    return line;
}

std::string MLLog::postRequest(std::string_view source, std::string_view message, std::optional<uid_t> causedBy) {
    nlohmann::json body{{"kind", "diag_log"},
                        {"fields", {{"source", std::string(source)}, {"msg", std::string(message)}}}};
    if (causedBy) body["fields"][std::string(kCausedByField)] = *causedBy;
    // Texts that are not valid UTF-8 go out with replacement characters.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string request =
        "POST /oplog/append HTTP/1.1\r\n"
        "Host: mirelaned\r\n"
        "Connection: close\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: ";
    request.append(std::to_string(text.size())).append("\r\n\r\n").append(text);
    return request;
}

void MLLog::log(std::string_view message, std::string_view function, std::string_view file,
                std::optional<uid_t> causedBy) {
    std::string line = formatLine(impl_->clock.now(), message, function, file);
    impl_->enqueueFileWork(std::move(line));
    impl_->enqueuePost(std::string(message), causedBy);
}

void MLLog::flush() {
    impl_->queue.sync([impl = impl_.get()] { impl->drainFileWork(); });
}

void MLLog::clear() {
    impl_->enqueueFileWork(std::nullopt);
}

std::string MLLog::contents() const {
    const auto bytes = files::readFile(impl_->fileURL);
    if (!bytes) return {};
    // Invalid sequences (the byte-wise trim may cut a character) become U+FFFD.
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes->data(), static_cast<int32_t>(bytes->size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::uint64_t MLLog::lineCount() {
    std::uint64_t count = 0;
    impl_->queue.sync([&] {
        impl_->drainFileWork();
        files::UniqueFd fd(::open(impl_->fileURL.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) count += buffer[static_cast<std::size_t>(i)] == '\n';
        }
    });
    return count;
}

std::optional<std::filesystem::path> MLLog::snapshotForSharing() {
    const auto started = std::chrono::steady_clock::now();
    const auto folder = Paths::userLogs(ProcessIdentity::realUid());
    const auto shareFile = folder / "mirelane-share.txt";
    (void)files::makeDirectories(folder);
    std::error_code ec;
    const bool sourceExists = std::filesystem::exists(impl_->fileURL, ec);
    std::printf("[SHARE] source %s exists=%s\n", impl_->fileURL.filename().c_str(), sourceExists ? "true" : "false");
    if (sourceExists) {
        std::printf("[SHARE] source size=%llu\n",
                    static_cast<unsigned long long>(files::fileSize(impl_->fileURL).value_or(0)));
    }
    std::filesystem::remove(shareFile, ec);
    bool written = false;
    if (sourceExists) {
        std::error_code copyError;
        std::filesystem::copy_file(impl_->fileURL, shareFile, std::filesystem::copy_options::overwrite_existing,
                                   copyError);
        if (!copyError) {
            std::printf("[SHARE] copy OK\n");
            written = true;
        } else {
            std::printf("[SHARE] copy FAILED: %s\n", copyError.message().c_str());
        }
    }
    if (!written) {
        if (auto w = files::writeFileAtomically(shareFile, "No logs yet.\n", kLogFileMode); w) {
            std::printf("[SHARE] wrote fallback\n");
            written = true;
        } else {
            std::printf("[SHARE] fallback write FAILED: %s\n", w.error().message().c_str());
        }
    }
    const bool exists = std::filesystem::exists(shareFile, ec);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[SHARE] snapshot exists=%s size=%llu path=%s elapsed=%.3fs\n", exists ? "true" : "false",
                static_cast<unsigned long long>(files::fileSize(shareFile).value_or(0)), shareFile.c_str(), elapsed);
    std::fflush(stdout);
    if (!written) return std::nullopt;
    return shareFile;
}

void MLLog::flushPosts() {
    std::unique_lock lock(impl_->postMutex);
    const std::uint64_t target = impl_->postsQueued;
    impl_->postDone.wait(lock, [&] {
        if (impl_->stopping || impl_->postsFinished >= target) return true;
        impl_->nextWaitedFor = std::min(impl_->nextWaitedFor, target);
        return false;
    });
}

void mllog(std::string_view message, std::string_view function, std::string_view file,
           std::optional<uid_t> causedBy) {
    MLLog::shared().log(message, function, file, causedBy);
}

namespace detail {
void mllogFromCaller(std::string_view message, const char* function, const char* file) {
    std::string name(function);
    name += "()";
    MLLog::shared().log(message, name, file);
}
}  // namespace detail

std::filesystem::path previousLogPath(const std::filesystem::path& path) {
    std::filesystem::path previous = path;
    previous += ".1";
    return previous;
}

bool rotateLogIfNeeded(const std::filesystem::path& path, std::uint64_t maxBytes, RotatedLines cutLines) {
    // The common case, a file under the limit, costs one stat and no lock.
    const auto size = files::fileSize(path);
    if (!size || *size <= maxBytes || !putOffTrims().due(path, *size)) return false;
    bool rotated = false;
    bool settled = false;  // under the limit by then
    // Waited for briefly, as the file log's own trim is.
    (void)files::withExclusiveLock(path, [&] {
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        const auto length = static_cast<std::uint64_t>(st.st_size);
        // Another process may have rotated it while this one waited for the lock.
        settled = length <= maxBytes;
        if (settled) return;
        const bool keepCut = cutLines == RotatedLines::keptInPreviousFile;
        const std::uint64_t cut = length - maxBytes / 2;
        // The cut-away lines are read too when they are to be kept.
        const std::uint64_t from = keepCut ? 0 : cut;
        const std::string read = readRange(fd.get(), from, length - from);
        if (read.size() != length - from) return;
        const std::string_view tail = std::string_view(read).substr(cut - from);
        const auto lineFeed = tail.find('\n');
        const std::size_t keptFrom = lineFeed == std::string_view::npos ? tail.size() : lineFeed + 1;
        const std::string_view kept = tail.substr(keptFrom);
        const mode_t mode = st.st_mode & 07777;
        if (keepCut) {
            // Written first: a failure between the two writes repeats lines
            // rather than losing them.
            const auto previous = previousLogPath(path);
            const std::string_view cutAway = std::string_view(read).substr(0, read.size() - kept.size());
            if (!files::writeFileAtomically(previous, cutAway, mode)) return;
            (void)files::setModeAndOwner(previous, mode, st.st_uid, st.st_gid);
        }
        if (!files::writeFileAtomically(path, kept, mode)) return;
        // Keep the owner too (only possible, and only needed, as root).
        (void)files::setModeAndOwner(path, mode, st.st_uid, st.st_gid);
        rotated = true;
    }, files::kTrimLockWait);
    putOffTrims().tried(path, *size, rotated || settled);
    return rotated;
}

}  // namespace mirelane
