#include "MirelanePlatform/linux/LinuxNotifyCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "MirelanePlatform/NotifyObservers.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SysError.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool ensureFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    return files::makeDirectories(folder, 0755).has_value();
}

}  // namespace

struct LinuxNotifyCenter::Watcher {
    explicit Watcher(std::filesystem::path folder) : folder(std::move(folder)) {}

    ~Watcher() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopFd.get(), &one, sizeof one);
            thread.join();
        }
    }

    // Starts the inotify descriptor and the thread on first use. Called with
    // mutex held.
    bool startLocked() {
        if (thread.joinable()) return true;
        inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        stopFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!inotifyFd || !stopFd) return false;
        armLocked();
        thread = std::thread([this] { run(); });
        return true;
    }

    // Adds the folder's watch when there is none. Called with mutex held.
    void armLocked() {
        if (watchDescriptor >= 0) return;
        if (!ensureFolder(folder)) return;
        watchDescriptor = ::inotify_add_watch(inotifyFd.get(), folder.c_str(), kWatchMask);
    }

    void run() {
        alignas(inotify_event) std::array<char, 8192> buffer{};
        for (;;) {
            bool watching;
            {
                std::lock_guard lock(mutex);
                armLocked();
                watching = watchDescriptor >= 0;
            }
            std::array<pollfd, 2> fds{pollfd{inotifyFd.get(), POLLIN, 0}, pollfd{stopFd.get(), POLLIN, 0}};
            const int ready = ::poll(fds.data(), fds.size(), watching ? -1 : 1000);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (ready <= 0 || fds[0].revents == 0) continue;
            std::set<std::string> names;
            bool overflowed = false;
            for (;;) {
                const ssize_t n = ::read(inotifyFd.get(), buffer.data(), buffer.size());
                if (n <= 0) break;
                for (ssize_t offset = 0; offset < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if (event->mask & IN_Q_OVERFLOW) overflowed = true;
                    if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                        std::lock_guard lock(mutex);
                        if (event->wd == watchDescriptor) {
                            if (!(event->mask & IN_IGNORED))
                                ::inotify_rm_watch(inotifyFd.get(), watchDescriptor);
                            watchDescriptor = -1;
                        }
                        continue;
                    }
                    if (event->len > 0 && (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) names.insert(event->name);
                }
            }
            // Lost events may have held any name: everyone hears a post.
            if (overflowed)
                for (std::string& name : observers->names()) names.insert(std::move(name));
            // Posts read in one batch reach each observer once.
            for (const std::string& name : names) observers->deliver(name);
        }
    }

    std::filesystem::path folder;
    std::shared_ptr<detail::NotifyObservers> observers = std::make_shared<detail::NotifyObservers>();
    std::mutex mutex;
    files::UniqueFd inotifyFd;  // set once by startLocked
    files::UniqueFd stopFd;     // set once by startLocked
    int watchDescriptor = -1;   // guarded by mutex
    std::thread thread;         // guarded by mutex
};

LinuxNotifyCenter::LinuxNotifyCenter(std::filesystem::path folder)
    : folder_(std::move(folder)), watcher_(std::make_unique<Watcher>(folder_)) {}

LinuxNotifyCenter::~LinuxNotifyCenter() = default;

std::filesystem::path LinuxNotifyCenter::defaultFolder() { return Paths::runDir() / "notify"; }

bool LinuxNotifyCenter::post(std::string_view name) {
    if (!isValidName(name)) return false;
    const std::filesystem::path file = folder_ / std::string(name);
    std::optional<SysError> failure;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder_, ec)) {
        if (auto made = files::makeDirectories(folder_, 0755); !made) failure = made.error();
    }
    if (!failure) {
        files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
        if (!fd) failure = SysError::fromErrno("open " + file.string());
    }  // the close is the post
    bool logFailure = false;
    {
        std::lock_guard lock(failingMutex_);
        if (!failure) failing_.erase(std::string(name));
        else logFailure = failing_.insert(std::string(name)).second;
    }
    if (logFailure) {
        static const SystemLogger log("local.mirelane.platform", "NotifyCenter");
        log.error("could not post " + std::string(name) + ", nobody hears it: " + failure->message());
    }
    return !failure;
}

std::unique_ptr<NotifyCenter::Observation> LinuxNotifyCenter::observe(std::string_view name, SerialQueue& queue,
                                                                      std::function<void()> callback) {
    if (!isValidName(name)) return nullptr;
    std::lock_guard lock(watcher_->mutex);
    if (!watcher_->startLocked()) return nullptr;
    watcher_->armLocked();
    return watcher_->observers->add(name, queue, std::move(callback));
}

}  // namespace mirelane
