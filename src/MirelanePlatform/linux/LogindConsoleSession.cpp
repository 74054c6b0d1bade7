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
#include "MirelanePlatform/linux/GnomeShellFocus.h"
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

std::optional<X11ActiveWindow> LogindConsoleSession::sessionWindow(const std::string& session, uid_t uid,
                                                                   const std::string& display) const {
    // Reached: the window (or none active); not reached: the next cookie.
    auto attempt = [&](const X11Cookie* cookie) -> std::optional<std::optional<X11ActiveWindow>> {
        bool reached = false;
        auto window = x11ActiveWindow(display.c_str(), cookie, &reached);
        if (!reached) return std::nullopt;
        return window;
    };
    std::optional<std::pair<std::string, X11Cookie>> cached;
    {
        std::lock_guard lock(cookieMutex_);
        cached = lastCookie_;
    }
    if (cached && cached->first == display)
        if (auto window = attempt(&cached->second)) return *window;
    for (const auto& file : x11AuthorityFiles(display, uid, session)) {
        for (const auto& cookie : readX11Cookies(file, display)) {
            if (auto window = attempt(&cookie)) {
                std::lock_guard lock(cookieMutex_);
                lastCookie_ = std::pair{display, cookie};
                return *window;
            }
        }
    }
    // A server that lets root in by its own rules (xhost's local users).
    if (auto window = attempt(nullptr)) return *window;
    return std::nullopt;
}

namespace {

// logind's hints of a session, over the system bus; nothing when it cannot
// be asked.
std::optional<bool> sessionHint(const char* session, const char* hint) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || !bus) return std::nullopt;
    std::optional<bool> out;
    Freed path;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session, &path.p) >= 0 && path.p) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int value = 0;
        if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path.p, "org.freedesktop.login1.Session", hint,
                                        &error, 'b', &value) >= 0)
            out = value != 0;
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return out;
}

std::string stripDesktopSuffix(std::string id) {
    constexpr std::string_view suffix = ".desktop";
    if (id.size() > suffix.size() && id.ends_with(suffix)) id.resize(id.size() - suffix.size());
    return id;
}

}  // namespace

std::optional<std::string> LogindConsoleSession::frontApplicationId() const {
    if (sd_get_seats(nullptr) <= 0) {
        // No seat in logind's state (a container, a developer's shell):
        // the display the caller was given.
        const auto window = x11ActiveWindow();
        if (!window) return std::nullopt;
        return frontApplicationOf(*window, applications_);
    }
    Freed session;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session.p, &uid) < 0 || !session.p || uid == 0) return std::nullopt;
    Freed cls;
    if (sd_session_get_class(session.p, &cls.p) < 0 || !cls.p || std::strcmp(cls.p, "user") != 0) return std::nullopt;
    Freed type;
    (void)sd_session_get_type(session.p, &type.p);
    const std::string kind = type.p ? type.p : "";

    std::optional<std::string> front;
    if (kind == "x11") {
        Freed display;
        if (sd_session_get_display(session.p, &display.p) >= 0 && display.p && *display.p)
            if (const auto window = sessionWindow(session.p, uid, display.p))
                front = frontApplicationOf(*window, applications_);
    } else if (kind == "wayland") {
        if (const auto focus = gnomeShellFocus(uid, shell_)) {
            X11ActiveWindow window;
            if (focus->pid > 0) window.serverPid = focus->pid;
            if (!focus->appId.empty()) window.windowClass = stripDesktopSuffix(focus->appId);
            front = frontApplicationOf(window, applications_);
        }
    }
    if (front) return front;
    // Nothing told, yet someone uses the session: its time counts all the same.
    if (sessionHint(session.p, "LockedHint") == false && sessionHint(session.p, "IdleHint") == false)
        return std::string(kUnknownFrontApplication);
    return std::nullopt;
}

std::optional<bool> LogindConsoleSession::screenLocked() const {
    Freed session;
    if (sd_seat_get_active("seat0", &session.p, nullptr) < 0 || !session.p) return std::nullopt;
    return sessionHint(session.p, "LockedHint");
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
