#include "MirelanePlatform/linux/GnomeShellFocus.h"

#include <systemd/sd-bus.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>

namespace mirelane {

namespace {

constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

// The effective user of the calling thread only (the raw call: the C
// library's would change every thread of the daemon), put back at the end.
class ThreadEffectiveUser {
public:
    explicit ThreadEffectiveUser(uid_t uid) {
        if (::geteuid() != 0 || uid == 0) return;
        changed_ = ::syscall(SYS_setresuid, -1, uid, -1) == 0;
    }
    ~ThreadEffectiveUser() {
        if (changed_) (void)::syscall(SYS_setresuid, -1, 0, -1);
    }
    ThreadEffectiveUser(const ThreadEffectiveUser&) = delete;
    ThreadEffectiveUser& operator=(const ThreadEffectiveUser&) = delete;

private:
    bool changed_ = false;
};

// A socket connected to the user's bus as that user: the bus takes the
// connecting process's credentials for the client's.
int connectAs(uid_t uid, const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    {
        ThreadEffectiveUser as(uid);
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

bool ownedByShell(sd_bus* bus, uid_t uid, const std::filesystem::path& shell) {
    const std::string name(kShellFocusBusName);
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_PID, &creds) < 0 || !creds) return false;
    pid_t pid = 0;
    const bool havePid = sd_bus_creds_get_pid(creds, &pid) >= 0 && pid > 0;
    sd_bus_creds_unref(creds);
    if (!havePid) return false;
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(process.c_str(), &st) != 0 || st.st_uid != uid) return false;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(process / "exe", ec);
    return !ec && exe == shell;
}

}  // namespace

std::optional<ShellFocus> gnomeShellFocus(uid_t uid, const ShellFocusSource& source) {
    const auto path = source.runtimeRoot / std::to_string(uid) / "bus";
    const int fd = connectAs(uid, path);
    if (fd < 0) return std::nullopt;
    Bus b;
    if (sd_bus_new(&b.bus) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (sd_bus_set_fd(b.bus, fd, fd) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    (void)sd_bus_set_bus_client(b.bus, 1);
    (void)sd_bus_set_method_call_timeout(b.bus, kCallTimeoutUsec);
    if (sd_bus_start(b.bus) < 0) return std::nullopt;
    if (!ownedByShell(b.bus, uid, source.shell)) return std::nullopt;

    const std::string name(kShellFocusBusName), object(kShellFocusObject), interface(kShellFocusInterface);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<ShellFocus> focus;
    if (sd_bus_call_method(b.bus, name.c_str(), object.c_str(), interface.c_str(), "FocusedWindow", &error, &reply,
                           "") >= 0) {
        const char* appId = nullptr;
        std::uint32_t pid = 0;
        if (sd_bus_message_read(reply, "su", &appId, &pid) >= 0 && appId && (*appId || pid != 0))
            focus = ShellFocus{appId, pid <= 0x7fffffffu ? static_cast<pid_t>(pid) : 0};
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return focus;
}

}  // namespace mirelane
