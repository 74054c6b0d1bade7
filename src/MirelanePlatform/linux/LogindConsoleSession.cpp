#include "MirelanePlatform/linux/LogindConsoleSession.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/X11ActiveWindow.h"

namespace mirelane {

namespace {

struct Freed {
    char* p = nullptr;
    ~Freed() { std::free(p); }
};

class LogindWatch final : public ConsoleSession::Watch {
public:
    LogindWatch(const LogindConsoleSession& session, std::function<void()> onChange)
        : session_(session), onChange_(std::move(onChange)) {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) return;
        if (sd_login_monitor_new(nullptr, &monitor_) < 0) {
            monitor_ = nullptr;
            return;
        }
        last_ = session_.consoleOwner();
        thread_ = std::thread([this] { run(); });
    }

    ~LogindWatch() override {
        if (stopFd_ >= 0) {
            std::uint64_t one = 1;
            (void)!::write(stopFd_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (monitor_) sd_login_monitor_unref(monitor_);
        if (stopFd_ >= 0) ::close(stopFd_);
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{sd_login_monitor_get_fd(monitor_), static_cast<short>(sd_login_monitor_get_events(monitor_)), 0},
                             {stopFd_, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            sd_login_monitor_flush(monitor_);
            auto now = session_.consoleOwner();
            if (now != last_) {
                last_ = now;
                onChange_();
            }
        }
    }

    const LogindConsoleSession& session_;
    std::function<void()> onChange_;
    sd_login_monitor* monitor_ = nullptr;
    int stopFd_ = -1;
    std::optional<ConsoleSession::Owner> last_;  // only the watch thread touches it after start
    std::thread thread_;
};

}  // namespace

std::optional<ConsoleSession::Owner> LogindConsoleSession::consoleOwner() const {
    // sd_get_seats fails when logind keeps no state on this machine.
    if (sd_get_seats(nullptr) < 0) return std::nullopt;
    const Owner nobody{0, std::string("root")};
    Freed session;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session.p, &uid) < 0 || !session.p) return nobody;
    Freed cls;
    if (sd_session_get_class(session.p, &cls.p) < 0 || !cls.p || std::strcmp(cls.p, "user") != 0) return nobody;
    if (uid == 0) return nobody;
    return Owner{uid, Paths::userName(uid)};
}

std::optional<std::string> LogindConsoleSession::frontApplicationId() const {
    const auto window = x11ActiveWindow();
    if (!window) return std::nullopt;
    return frontApplicationOf(*window, applications_);
}

std::optional<bool> LogindConsoleSession::screenLocked() const {
    Freed session;
    if (sd_seat_get_active("seat0", &session.p, nullptr) < 0 || !session.p) return std::nullopt;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || !bus) return std::nullopt;
    std::optional<bool> locked;
    Freed path;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session.p, &path.p) >= 0 && path.p) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int value = 0;
        if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path.p, "org.freedesktop.login1.Session",
                                        "LockedHint", &error, 'b', &value) >= 0)
            locked = value != 0;
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return locked;
}

std::unique_ptr<ConsoleSession::Watch> LogindConsoleSession::watch(std::function<void()> onChange) {
    return std::make_unique<LogindWatch>(*this, std::move(onChange));
}

void LogindConsoleSession::showLoginWindow() {
    // The display managers' own switch commands, as argument vectors; the
    // first that starts is left to run and reaped on a thread of its own.
    static const std::vector<std::vector<std::string>> kSwitchers{{"dm-tool", "switch-to-greeter"}, {"gdmflexiserver"}};
    for (const auto& command : kSwitchers) {
        std::vector<char*> argv;
        for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) continue;
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return;
    }
}

}  // namespace mirelane
